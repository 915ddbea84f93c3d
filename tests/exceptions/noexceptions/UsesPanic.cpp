// Must not compile: Panic where C++ exceptions are off.
#include "keel/exceptions/Exception.hpp"

void Fails() { keel::exceptions::Panic("no unwinding here"); }
