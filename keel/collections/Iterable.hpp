/// @file
/// The iteration contracts every keel collection speaks.
///
/// - `Iterable<T>`: a collection that hands out iterators;
/// - `Iterator<T>`: HasNext() and Next(), Go-style: Next() gives the element
///   and an Exception (null on success; `Nil<T>()` and an IndexOutOfBound past
///   the end);
/// - `MutableIterator<T>`: an Iterator that can also Remove() the element it
///   gave last.
///
/// Each Iterator() call makes a new iterator owned by the caller. One iterator
/// serves one thread at a time: it may be handed to another thread between
/// calls (with the usual synchronisation of the handoff) and used and
/// destroyed there, but two threads never use it at once.
///
/// Inside a class that declares a member named Iterator(), spell the type
/// `collections::Iterator<T>`.
#pragma once

#include <memory>

#include "keel/exceptions/Result.hpp"

namespace keel::collections {

/// HasNext() and Next(), Go-style: Next() gives the element and an Exception
/// (null on success; `Nil<T>()` and an IndexOutOfBound past the end).
///
/// Owned by the caller of the Iterator() that made it; serves one thread at a
/// time (see Iterable.hpp).
template <class T>
class Iterator {
 public:
  virtual ~Iterator() = default;
  /// Whether Next() has a further element to give.
  virtual bool HasNext() = 0;
  /// The next element and a null Exception, or `Nil<T>()` and an
  /// IndexOutOfBound when there is none.
  virtual exceptions::Result<T> Next() = 0;
};

/// An Iterator that can also Remove() the element it gave last.
template <class T>
class MutableIterator : public collections::Iterator<T> {
 public:
  /// Removes the element that Next() gave last from the collection; a null
  /// Exception on success, an IndexOutOfBound when there is none to remove.
  [[nodiscard("there may be no element to remove")]] virtual exceptions::Exception Remove() = 0;
};

/// A collection that hands out iterators.
template <class T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  /// A new iterator standing before the first element.
  virtual std::unique_ptr<collections::Iterator<T>> Iterator() const = 0;
};

}  // namespace keel::collections
