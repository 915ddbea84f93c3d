/*
 * Runs ex::Try with callables that return, return an error or panic, and checks what reaches the
 * catch, which pair comes back and what still leaves as a C++ exception. The outcome table is
 * data: Perform plays one Step for f and one for each call of the catch, and the loop compares the
 * record of calls with the row. Later tests vary the kind of callable, the kind of thrown object
 * and the captured stack. The stack test relies on recordLine, which a callable writes just before
 * it creates its record, so it is read after Try has returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/exceptions/Exception.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;

namespace {

// What one call of f or of catch does.
struct Step {
  enum Kind { kReturn, kPanic } kind;
  ex::Any value;           // the returned value, or the panic's value
  bool withError = false;  // kReturn: return an exception beside the value
};

Step Returns(ex::Any v) { return {Step::kReturn, std::move(v), false}; }
Step ReturnsError(ex::Any v) { return {Step::kReturn, std::move(v), true}; }
Step Panics(ex::Any v) { return {Step::kPanic, std::move(v), false}; }

// The tag becomes the message of the returned exception, so a row can tell whose error came out:
// "f-err" from f, "catch-1" or "catch-2" from the catch. A panic leaves by throwing, so the lines
// after it do not run.
ex::Result<ex::Any> Perform(const Step& s, const std::string& tag) {
  if (s.kind == Step::kPanic) ex::Panic(s.value);
  if (s.withError) return {s.value, ex::NewRuntimeException(tag, "", false, nullptr)};
  return {s.value, nullptr};
}

// The rows show the order of events: an error from f goes to the catch, a panic in that call goes
// to the catch once more, and a panic in the call that handles a panic leaves Try. A null panic
// counts as none, so the pair stays as it was before: "v" with "f-err" when catch(e) panics with
// null.
TEST(TryTest, TableOfOutcomes) {
  struct Case {
    const char* name;
    Step f;
    std::vector<Step> catches;  // what the 1st, 2nd call of catch do
    int wantCalls;
    std::vector<std::string> wantCaught;  // what each call of catch received
    // Left empty when Try returns normally; when set, the two strings below are not compared.
    std::optional<std::string> escapes;   // the value of a panic leaving Try
    std::string wantRet, wantErr;         // the pair Try gives otherwise
  } cases[] = {
      {"f gives (v, null)", Returns("v"), {}, 0, {}, {}, "v", "<nil>"},
      {"f gives (v, e)", ReturnsError("v"), {ReturnsError("c")}, 1, {"f-err"}, {}, "c", "catch-1"},
      {"f panics with w", Panics("w"), {Returns("c")}, 1, {"w"}, {}, "c", "<nil>"},
      {"f panics with null", Panics(nullptr), {}, 0, {}, {}, "<nil>", "<nil>"},
      {"catch(e) panics with w",
       ReturnsError("v"),
       {Panics("w"), ReturnsError("c2")},
       2,
       {"f-err", "w"},
       {},
       "c2",
       "catch-2"},
      {"catch(e) panics with null",
       ReturnsError("v"),
       {Panics(nullptr)},
       1,
       {"f-err"},
       {},
       "v",
       "f-err"},
      {"catch(w) panics with x", Panics("w"), {Panics("x")}, 1, {"w"}, "x", "", ""},
      {"catch(e), then catch(w) panics with x",
       ReturnsError("v"),
       {Panics("w"), Panics("x")},
       2,
       {"f-err", "w"},
       "x",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::string> caught;
    std::optional<std::string> escaped;
    ex::Result<ex::Any> r;
    try {
      r = ex::Try([&]() { return Perform(c.f, "f-err"); },
                  [&](ex::Any v) {
                    // Recorded before the step is played, so a step that panics still leaves its
                    // argument in the list.
                    caught.push_back(v.ToString());
                    // The index is the count before the increment: the first call plays catches[0]
                    // and tags its error "catch-1". A call beyond the planned steps makes at()
                    // throw instead of reading past the end, and calls has gone up by then.
                    const Step& s = c.catches.at(static_cast<std::size_t>(calls++));
                    return Perform(s, "catch-" + std::to_string(calls));
                  });
    } catch (const ex::internal::panicSignal& p) {
      escaped = p.value.ToString();
    }
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(caught, c.wantCaught);
    EXPECT_EQ(escaped, c.escapes);
    // After an escape r was never assigned, so its contents say nothing about Try.
    if (!c.escapes) {
      EXPECT_EQ(r.value.ToString(), c.wantRet);
      EXPECT_EQ(r.err.Error(), c.wantErr);
    }
  }
}

ex::Result<ex::Any> PanicsPlain() { ex::Panic("plain"); }
ex::Result<ex::Any> ReturnsPlain() { return {"returned", nullptr}; }
ex::Result<ex::Any> CatchPlain(ex::Any v) { return {"plain catch: " + v.ToString(), nullptr}; }
ex::Result<ex::Any> CatchByReference(const ex::Any& v) {
  return {"by reference: " + v.ToString(), nullptr};
}

struct PanicsObject {
  std::string value;
  ex::Result<ex::Any> operator()() const { ex::Panic(value); }
};
// The count lives in the object, so the text it returns shows whether Try called the caller's own
// object or a copy.
struct CountingCatch {  // a call operator that is not const
  int calls = 0;
  ex::Result<ex::Any> operator()(ex::Any v) {
    ++calls;
    return {"object catch " + std::to_string(calls) + ": " + v.ToString(), nullptr};
  }
};

TEST(TryTest, TakesEveryKindOfCallable) {
  auto* const fPointer = &PanicsPlain;
  ex::Result<ex::Any> (*const catchPointer)(ex::Any) = CatchPlain;
  auto& fReference = ReturnsPlain;
  // Shared by the "objects" row and the last row, which expect counts 1 and 2, so the order of
  // these rows matters. The "temporaries" row has its own object and starts again at 1.
  CountingCatch counting;
  const PanicsObject constObject{"from object"};
  std::function<ex::Result<ex::Any>()> stdF = [] {
    return ex::Result<ex::Any>{"std::function", nullptr};
  };
  std::function<ex::Result<ex::Any>(ex::Any)> stdCatch = CatchPlain;
  struct Case {
    const char* name;
    // Hides the different callable types behind one signature, so that separate instantiations of
    // Try fit in one array.
    std::function<ex::Result<ex::Any>()> run;
    std::string want;
  } cases[] = {
      {"plain functions", [] { return ex::Try(PanicsPlain, CatchPlain); }, "plain catch: plain"},
      {"a catch taking a reference", [] { return ex::Try(PanicsPlain, CatchByReference); },
       "by reference: plain"},
      {"function references", [&] { return ex::Try(fReference, CatchPlain); }, "returned"},
      {"function pointers", [&] { return ex::Try(fPointer, catchPointer); }, "plain catch: plain"},
      {"addresses of functions", [] { return ex::Try(&PanicsPlain, &CatchPlain); },
       "plain catch: plain"},
      {"lambdas",
       [] {
         // The second lambda copies n while it is still 41, before Try runs the first. The first
         // raises the outer n to 42 for its message, the second raises its own copy to 42, hence
         // "42/42"; a capture by reference would give 43.
         int n = 41;
         return ex::Try(
             [&] {
               return ex::Result<ex::Any>{nullptr, ex::NewIndexOutOfBound(++n, false)};
             },
             [n](ex::Any v) mutable {
               return ex::Result<ex::Any>{v.ToString() + "/" + std::to_string(++n), nullptr};
             });
       },
       "42/42"},
      {"objects", [&] { return ex::Try(constObject, counting); }, "object catch 1: from object"},
      {"temporaries", [] { return ex::Try(PanicsObject{"temporary"}, CountingCatch{}); },
       "object catch 1: temporary"},
      {"std::function", [&] { return ex::Try(stdF, stdCatch); }, "std::function"},
      {"a plain function and an object", [&] { return ex::Try(PanicsPlain, counting); },
       "object catch 2: plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ex::Result<ex::Any> r = c.run();
    EXPECT_EQ(r.value.ToString(), c.want);
    EXPECT_FALSE(r.err);
  }
  EXPECT_EQ(counting.calls, 2);
}

TEST(TryTest, CatchReceivesTheRecordItself) {
  ex::Exception thrown = ex::NewIndexOutOfBound("x", true);
  ex::Exception received;
  auto r = ex::Try(
      [&]() -> ex::Result<ex::Any> {
        return {nullptr, thrown};
      },
      [&](ex::Any v) -> ex::Result<ex::Any> {
        received = v.ToException();
        return {1, nullptr};
      });
  EXPECT_EQ(received, thrown);
  EXPECT_EQ(r.value.ToString(), "1");
}

// A std::exception arrives as a TextError holding its what() text, not as an exception record, so
// the catch has to wrap it to return an error.
TEST(TryTest, StdExceptionReachesCatchAsAnErrorValue) {
  ex::Any caught;
  auto r = ex::Try([]() -> ex::Result<ex::Any> { throw std::out_of_range("vector index 9"); },
                   [&](ex::Any v) -> ex::Result<ex::Any> {
                     caught = v;
                     return {nullptr, ex::NewIndexOutOfBound(v, false)};
                   });
  ASSERT_NE(caught.As<ex::TextError>(), nullptr);
  EXPECT_FALSE(caught.IsException());
  EXPECT_EQ(caught.ToString(), "vector index 9");
  EXPECT_EQ(r.err.Error(), "vector index 9");
}

// An int does not derive from std::exception, so it passes through Try with its type intact and
// the catch is not called.
TEST(TryTest, OtherCppExceptionsPassThrough) {
  int calls = 0;
  EXPECT_THROW((void)ex::Try([]() -> ex::Result<ex::Any> { throw 42; },
                             [&](ex::Any) -> ex::Result<ex::Any> {
                               ++calls;
                               return {};
                             }),
               int);
  EXPECT_EQ(calls, 0);
}

// The callables of the frame tests: out of line, so that each keeps a frame
// of its own in an optimized build too. Each records the line of its call of
// NewIndexOutOfBound.
int recordLine = 0;

[[gnu::noinline]] ex::Result<ex::Any> FailsWithTrace() {
  // Names the line of the next statement, so the two must stay adjacent and the call must stay on
  // one line.
  recordLine = __LINE__ + 1;
  // Held in r so that the call is not the last act of the function; a tail call could give up this
  // frame before the stack is captured.
  ex::Result<ex::Any> r{nullptr, ex::NewIndexOutOfBound("in f", true)};
  KEEL_KEEP_FRAME();
  return r;
}
// Asks for no trace, so the stack examined in the catchFn(e) case can come from the catch alone.
[[gnu::noinline]] ex::Result<ex::Any> FailsPlain() {
  ex::Result<ex::Any> r{nullptr, ex::NewIndexOutOfBound("plain", false)};
  KEEL_KEEP_FRAME();
  return r;
}
[[gnu::noinline]] ex::Result<ex::Any> PanicsPlainly() { ex::Panic("w"); }
[[gnu::noinline]] ex::Result<ex::Any> CatchWithTrace(ex::Any v) {
  recordLine = __LINE__ + 1;
  ex::Result<ex::Any> r{nullptr, ex::NewIndexOutOfBound(v, true)};
  KEEL_KEEP_FRAME();
  return r;
}
// Hands back the record made in f, with the stack it captured there.
[[gnu::noinline]] ex::Result<ex::Any> PassesOn(ex::Any v) { return {nullptr, v.ToException()}; }

// A stack captured in f, in catchFn(e) (inside the guard) or in catchFn(w)
// (after the unwinding) reads: NewRuntimeException, NewIndexOutOfBound, the
// callable at the line of its call, Try, then Try's caller at the line of
// its call of Try. Nothing of Try's plumbing stands between.
TEST(TryTest, OnlyTrysOwnFrameStandsBetweenTheCallableAndTheCaller) {
  using Run = ex::Result<ex::Any> (*)(int& line);
  struct Case {
    const char* name;
    Run run;
  } cases[] = {
      {"in f",
       [](int& line) {
         // Reported through the reference because the caller's line is known only here; it must
         // stay directly above the call of Try.
         line = __LINE__ + 1;
         ex::Result<ex::Any> r = ex::Try(FailsWithTrace, PassesOn);
         KEEL_KEEP_FRAME();
         return r;
       }},
      {"in catchFn(e)",
       [](int& line) {
         line = __LINE__ + 1;
         ex::Result<ex::Any> r = ex::Try(FailsPlain, CatchWithTrace);
         KEEL_KEEP_FRAME();
         return r;
       }},
      {"in catchFn(w)",
       [](int& line) {
         line = __LINE__ + 1;
         ex::Result<ex::Any> r = ex::Try(PanicsPlainly, CatchWithTrace);
         KEEL_KEEP_FRAME();
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int callerLine = 0;
    ex::Exception err = c.run(callerLine).err;
    ASSERT_TRUE(err.StackTrace());
    const auto& st = *err.StackTrace();
    // Frames 2 to 4 are read below, so a shorter stack has to end the test here.
    ASSERT_GE(st.size(), 5u);
    EXPECT_TRUE(st[2].File().ends_with("TryTest.cpp")) << st[2].File();
    EXPECT_EQ(st[2].Line(), recordLine);
    // Try is a template, so its frame lies in the header; its line is left unchecked.
    EXPECT_TRUE(st[3].File().ends_with("keel/exceptions/Exception.hpp")) << st[3].File();
    EXPECT_TRUE(st[4].File().ends_with("TryTest.cpp")) << st[4].File();
    EXPECT_EQ(st[4].Line(), callerLine);
  }
}

}  // namespace
