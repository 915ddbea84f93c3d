# cmake -P script: see CMakeLists.txt beside it. Builds and runs the consumer
# with keel as a subproject (KEEL_HOW: add_subdirectory or FetchContent),
# installs it with the library beside it, and, for FetchContent, builds a
# program against that install.
#
# FetchContent takes README's lines as they are, the mirror's address aside:
# their GIT_TAG must name a commit of this repository, and the clone is of
# a scratch repository holding this source tree under that name, so that the
# sources under test are the ones built.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(fetch_args)
if(KEEL_HOW STREQUAL "FetchContent")
  if(NOT KEEL_README)
    set(KEEL_README ${KEEL_SOURCE_DIR}/README.md)
  endif()
  file(READ ${KEEL_README} readme)
  string(REGEX MATCH "\ninclude\\(FetchContent\\)\n[^`]*\nFetchContent_MakeAvailable\\(keel\\)\n"
         snippet "${readme}")
  if(NOT snippet)
    message(FATAL_ERROR "README.md has no FetchContent lines for keel")
  endif()
  if(NOT snippet MATCHES "GIT_REPOSITORY +(<[^>\n]+>)")
    message(FATAL_ERROR "README's FetchContent lines name no <mirror> placeholder:${snippet}")
  endif()
  set(placeholder "${CMAKE_MATCH_1}")
  if(NOT snippet MATCHES "GIT_TAG +([^ )\n]+)")
    message(FATAL_ERROR "README's FetchContent lines name no GIT_TAG:${snippet}")
  endif()
  set(tag "${CMAKE_MATCH_1}")
  set(found_tag FALSE)
  foreach(ref ${tag} origin/${tag})
    execute_process(COMMAND ${GIT} -C ${KEEL_SOURCE_DIR} rev-parse --verify --quiet "${ref}^{commit}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(found_tag TRUE)
    endif()
  endforeach()
  if(NOT found_tag)
    message(FATAL_ERROR "README's FetchContent lines name GIT_TAG ${tag}, "
                        "which this repository does not have:${snippet}")
  endif()

  # The scratch repository: this tree's files, tracked or new, as git sees them.
  set(repo ${WORK_DIR}/repo)
  run(${GIT} -C ${KEEL_SOURCE_DIR} ls-files --cached --others --exclude-standard)
  string(REGEX REPLACE "\n$" "" files "${last_output}")
  string(REPLACE "\n" ";" files "${files}")
  list(REMOVE_DUPLICATES files)
  foreach(f IN LISTS files)
    if(EXISTS ${KEEL_SOURCE_DIR}/${f} AND NOT IS_DIRECTORY ${KEEL_SOURCE_DIR}/${f})
      get_filename_component(dir ${repo}/${f} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(COPY_FILE ${KEEL_SOURCE_DIR}/${f} ${repo}/${f})
    endif()
  endforeach()
  run(${GIT} -C ${repo} init -q -b ${tag})
  run(${GIT} -C ${repo} add -A)
  run(${GIT} -C ${repo} -c user.name=keel-test -c user.email=keel-test@invalid -c commit.gpgsign=false
      commit -q -m "the sources under test")

  string(REPLACE "${placeholder}" "file://${repo}" snippet "${snippet}")
  file(WRITE ${WORK_DIR}/FetchKeel.cmake "${snippet}")
  set(fetch_args -DKEEL_FETCH_SNIPPET=${WORK_DIR}/FetchKeel.cmake)
endif()

set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/../subproject -B ${build} -G Ninja
    -DKEEL_HOW=${KEEL_HOW} -DKEEL_SOURCE_DIR=${KEEL_SOURCE_DIR} -DCONSUMER_DIR=${CONSUMER_DIR}
    ${fetch_args}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/consumer)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()

# keel installs with the consumer's library (KEEL_INSTALL is on by default as
# a subproject too), and a program finds keel through that library's package.
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
if(KEEL_HOW STREQUAL "FetchContent")
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/../downstream -B ${WORK_DIR}/downstream -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/downstream)
  run(${WORK_DIR}/downstream/downstream)
  if(NOT last_output STREQUAL "downstream ok\n")
    message(FATAL_ERROR "unexpected downstream output: ${last_output}")
  endif()
endif()
