// A build check: the headers that only name {fmt}'s buffer stay free of
// {fmt}, which would more than double their parse time. None of them may
// declare it.
#include "keel/collections/Iterable.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/exceptions/StackTrace.hpp"
#include "keel/lang/Lang.hpp"

#ifdef FMT_VERSION
#error "a light keel header includes {fmt}"
#endif
