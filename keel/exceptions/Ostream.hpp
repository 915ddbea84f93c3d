/// @file
/// std::ostream output of the package's values: include this header (or
/// `<ostream>` beside any keel header) and stream them:
///
/// @code
/// std::cout << err;       // err.Error(): "index out of bound"; "<nil>" when null
/// std::cout << record;    // any record kind: its Error()
/// std::cout << any;       // its default text formatting (Any::ToString)
/// std::cout << frame;     // "\tat <file>(<line>)", as StackTrace::Print writes it
/// std::cout << *stack;    // one "\tat <file>(<line>)\n" per frame
/// std::cout << *list;     // any keel collection: its String() (Collection.hpp)
/// @endcode
///
/// An Exception streams as its error text, the way an error value reads in a
/// log line; its whole trace (header, frames, causes) is what
/// Exception::BuildPrintStackTrace renders, and what GoogleTest prints for it
/// (PrintTo).
/// Stream flags such as std::setw apply to each text as a whole.
///
/// The operators are declared beside their types (with `<iosfwd>`), not here:
/// GoogleTest picks a printer per type once per program, so a type must print
/// the same way in every translation unit that sees it.
#pragma once

#include <ostream>

#include "keel/exceptions/Exception.hpp"
