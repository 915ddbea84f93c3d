// A library whose API hands out keel's records.
#pragma once

#include <keel/exceptions/Exception.hpp>

namespace greeter {

// An IndexOutOfBound record with the message "no greeting <index>".
keel::exceptions::Exception NoGreeting(int index);

}  // namespace greeter
