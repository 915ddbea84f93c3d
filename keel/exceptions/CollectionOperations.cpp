// The predefined records are defined in RuntimeException.cpp: an object file
// of their own would not be linked into a program that does not name them.
#include "keel/exceptions/CollectionOperations.hpp"
