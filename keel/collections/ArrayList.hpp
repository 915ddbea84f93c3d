// ArrayList, whole: public names and documented guarantees are the contract;
// the storage and iterator below it may change freely.
/// @file
/// ArrayList<T>: a list of elements in one storage of fixed length, read by
/// position, walked by its own iterator and rendered by String(). Think of
/// Java's ArrayList that never grows: the capacity given at construction is
/// the most elements the list can hold, and an operation that would need more
/// fails instead of reallocating.
///
/// A list is a small record: a reference to the storage and `used`, the number
/// of elements in use (positions 0 to used - 1). Copying a record copies the
/// reference, not the elements: the copy shares the elements and keeps a
/// `used` of its own. Reading operations (Get, Iterator, String) act on such a
/// copy taken at the call; changing operations act on the record itself.
///
/// @code
/// auto list = NewArrayListByCapacity<lang::Int>(4);
/// (void)list->Add(1);
/// (void)list->Add(2);
/// list->String() == "[1, 2]"
/// auto [v, err] = list->Get(5);   // v == 0, err is an IndexOutOfBound
/// for (lang::Int x : *list) { ... }  // a contiguous range of T
/// @endcode
///
/// Failures are returned, never thrown: an operation that can fail gives an
/// Exception (null on success) or a `Result<...>`. A position out of range or a
/// full storage gives a new IndexOutOfBound with the stack captured where it
/// happened; an element that is not in the list gives a copy of the
/// predefined ElementNotFound record (no stack: not finding is an ordinary
/// answer, not a fault).
///
/// Not thread-safe for changes; concurrent readers are fine.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keel/collections/Collection.hpp"
#include "keel/collections/Iterable.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::collections {

template <class T>
class ArrayList;

template <class T>
class arrayListIterator;

namespace internal {

// The element storage of an array list: exactly `length` elements, each the
// zero value of T when made, allocated once; its length never changes, so
// pointers into it stay valid as long as any list record refers to it.
template <class T>
struct arrayListStorage {
  explicit arrayListStorage(std::uint32_t n)
      : elements(std::make_unique<T[]>(n)),  // value-initialized: Nil<T>() each
        length(n) {}

  std::unique_ptr<T[]> elements;
  std::uint32_t length;
};

}  // namespace internal

/// A fixed-capacity list; see ArrayList.hpp for the record model.
///
/// Ownership of iterators: an iterator made by Iterator() owns a copy of the
/// record and may outlive the list. One made by MutableIterator() walks the
/// record itself: when the list is owned by a std::shared_ptr (as
/// NewArrayListByCapacity makes it), the iterator shares that ownership and
/// keeps the list alive; otherwise it holds a plain pointer, and the caller
/// must keep the list alive, at the same address, for as long as it uses the
/// iterator.
///
/// Positions are unsigned 32-bit; there are no negative positions.
///
/// Not thread-safe for changes; concurrent readers are fine. A copy shares the
/// elements, so a change of an element through one record is a change seen by
/// (and racing with readers of) every record that shares the storage.
///
/// @par Example
/// @code
/// auto list = NewArrayListByCapacity<lang::Int>(4);  // room for 4, none in use
/// for (lang::Int x : {3, 1, 2}) (void)list->Add(x);
/// std::ranges::sort(*list);  // a contiguous range
/// list->String() == "[1, 2, 3]"
/// auto [v, err] = list->Get(3);  // v == 0, err is an IndexOutOfBound
/// (void)list->Add(4);
/// exceptions::Exception full = list->Add(5);  // full: an IndexOutOfBound
/// std::vector<lang::Int> copy(list->begin(), list->end());
/// @endcode
///
/// Lists are made by NewArrayListByCapacity().
/// @ref example-array-list-range "The array list as a range" is a whole
/// program with its output.
///
/// @see NewArrayListByCapacity(), @ref faq-ranges
template <class T>
class ArrayList : public Iterable<T>, public std::enable_shared_from_this<ArrayList<T>> {
  static_assert(std::default_initializable<T> && std::copy_constructible<T>,
                "an ArrayList element needs a zero value and copies");

 public:
  /// The element type, as the standard containers name it.
  using value_type = T;
  /// Positions and sizes: unsigned 32-bit, so there are no negative positions.
  using size_type = std::uint32_t;
  /// The range's iterators are plain pointers into the storage.
  using iterator = T*;
  /// The range's iterators are plain pointers into the storage.
  using const_iterator = const T*;

  /// Makes a list with a storage of exactly `cap` zero elements and none in
  /// use. Allocates once; running out of memory is the allocator's failure.
  explicit ArrayList(std::uint32_t cap)
      : array(std::make_shared<internal::arrayListStorage<T>>(cap)) {}

  /// Copies share the storage and take the source's `used`. There is no move
  /// of its own: a "moved" list is copied, so no record ever lacks a storage.
  ArrayList(const ArrayList&) = default;
  /// Makes this record share the source's storage and take its `used`, as a
  /// copy does.
  ArrayList& operator=(const ArrayList&) = default;
  ~ArrayList() override = default;

  /// @name Reading (acts on the list value)
  /// @{

  /// The element at `index` and a null Exception when `index` is below
  /// `used`; otherwise `Nil<T>()` and a new IndexOutOfBound. A position inside
  /// the storage but at or beyond `used` fails like any other.
  ///
  /// @code
  /// auto [v, err] = list->Get(0);
  /// @endcode
  exceptions::Result<T> Get(std::uint32_t index) const {
    // The second test guards the read against a broken invariant (used above
    // the storage's length); no operation of this class produces one.
    if (index < used && index < array->length) return {array->elements[index], nullptr};
    return {lang::Nil<T>(), KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
  }

  /// A new iterator over a copy of this record: it keeps the `used` of this
  /// moment and reads each element from the shared storage when it gives it.
  /// Allocates the copy and the iterator, never the elements.
  std::unique_ptr<collections::Iterator<T>> Iterator() const override {
    return std::make_shared<ArrayList>(*this)->MutableIterator();
  }

  /// The list rendering of the elements in use: "[1, 2, 3]", or "[]".
  std::string String() const { return collections::String<T>(*this); }

  /// The number of elements in use.
  std::uint32_t Size() const noexcept { return used; }
  /// Whether the number of elements in use is 0.
  bool IsEmpty() const noexcept { return used == 0; }
  /// The storage's length (the most elements the list can hold).
  std::uint32_t Capacity() const noexcept { return array->length; }

  /// The position of the first element equal to `value`; 0 and
  /// ElementNotFound when there is none.
  exceptions::Result<std::uint32_t> IndexOf(
      const T& value) const requires std::equality_comparable<T> {
    const T* found = std::find(begin(), end(), value);
    if (found == end()) return {0, exceptions::Exception(exceptions::ElementNotFound)};
    return {static_cast<std::uint32_t>(found - begin()), nullptr};
  }

  /// Whether `value` is in use in the list.
  bool Contains(const T& value) const requires std::equality_comparable<T> {
    return std::find(begin(), end(), value) != end();
  }
  /// Whether every element that `other` gives is in use in the list. An
  /// element that `other`'s iterator fails to give (a concurrent collection
  /// that lost it) is not asked for. ContainsAll of an empty iterable is true.
  /// O(size * other's size); allocates only `other`'s iterator.
  bool ContainsAll(const Iterable<T>& other) const requires std::equality_comparable<T> {
    for (auto it = other.Iterator(); it->HasNext();) {
      auto [value, err] = it->Next();
      if (!err && !Contains(value)) return false;
    }
    return true;
  }

  /// A new, independent list holding a copy of the elements at positions
  /// `from` to `to` - 1: its own storage of exactly to - from elements, all
  /// in use. Later changes of either list do not show in the other. Needs
  /// from <= to <= Size(); otherwise null and a new IndexOutOfBound.
  ///
  /// @code
  /// auto [tail, err] = list->SubList(1, list->Size());
  /// @endcode
  exceptions::Result<std::shared_ptr<ArrayList>> SubList(std::uint32_t from,
                                                         std::uint32_t to) const {
    if (from > to || to > used) return {nullptr, KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
    auto sub = std::make_shared<ArrayList>(to - from);
    std::copy(begin() + from, begin() + to, sub->begin());
    sub->used = to - from;
    return {std::move(sub), nullptr};
  }

  /// @}

  /// @name The range (pointer iterators over the elements in use)
  /// A list is a contiguous, sized range of its elements in use, so range-for
  /// and the standard algorithms work on it. The pointers stay valid as long
  /// as the storage lives; they do not follow later changes of `used`.
  /// @{

  /// The first element in use.
  T* begin() noexcept { return array->elements.get(); }
  /// Just past the last element in use.
  T* end() noexcept { return begin() + used; }
  /// The first element in use.
  const T* begin() const noexcept { return array->elements.get(); }
  /// Just past the last element in use.
  const T* end() const noexcept { return begin() + used; }
  /// begin(), as a contiguous range names it.
  T* data() noexcept { return begin(); }
  /// begin(), as a contiguous range names it.
  const T* data() const noexcept { return begin(); }
  /// Size(), as a sized range names it.
  std::uint32_t size() const noexcept { return used; }

  /// @}

  /// @name Changing (acts on the record itself)
  /// @{

  /// A new iterator over this very record: HasNext() follows the record's
  /// current `used`, and Remove() takes elements out of it. See the class
  /// comment for how long the record must live.
  std::unique_ptr<collections::MutableIterator<T>> MutableIterator() {
    return std::unique_ptr<collections::MutableIterator<T>>(
        new arrayListIterator<T>(this->weak_from_this().lock(), this));
  }

  /// Appends `value`. A full storage fails with a new IndexOutOfBound and
  /// leaves the list unchanged.
  [[nodiscard("the list may be full")]] exceptions::Exception Add(T value) {
    if (used == array->length) return KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
    array->elements[used++] = std::move(value);
    return nullptr;
  }

  /// Appends every element that `other` gives, in its order, all or nothing:
  /// when they do not all fit, the result is a new IndexOutOfBound, and when
  /// `other`'s iterator fails to give an element, the result is that failure;
  /// either way the list and its storage are unchanged. `other` may be this
  /// list (its elements are then appended once). Walks `other` once and
  /// buffers what it gives (at most the free room plus one element).
  [[nodiscard("the elements may not fit")]] exceptions::Exception AddAll(const Iterable<T>& other) {
    const std::uint32_t room = array->length - used;
    std::vector<T> incoming;
    for (auto it = other.Iterator(); it->HasNext();) {
      if (incoming.size() == room) return KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
      auto [value, err] = it->Next();
      if (err) return err;
      incoming.push_back(std::move(value));
    }
    std::move(incoming.begin(), incoming.end(), end());
    used += static_cast<std::uint32_t>(incoming.size());
    return nullptr;
  }

  /// Inserts `value` at `index` (0 to Size(); Size() appends), moving the
  /// elements from `index` on one position up. A full storage or an `index`
  /// above Size() fails with a new IndexOutOfBound; the list is unchanged.
  [[nodiscard("the list may be full or the index out of range")]] exceptions::Exception AddAtIndex(
      std::uint32_t index, T value) {
    if (used == array->length || index > used) return KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
    std::move_backward(begin() + index, end(), end() + 1);
    array->elements[index] = std::move(value);
    ++used;
    return nullptr;
  }

  /// Replaces the element at `index` (below Size()) and gives the one it
  /// replaced; otherwise `Nil<T>()` and a new IndexOutOfBound.
  exceptions::Result<T> Set(std::uint32_t index, T value) {
    if (index >= used) return {lang::Nil<T>(), KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
    return {std::exchange(array->elements[index], std::move(value)), nullptr};
  }

  /// Removes the element at `index` (below Size()) and gives it; the elements
  /// after it move one position down. Otherwise `Nil<T>()` and a new
  /// IndexOutOfBound, the list unchanged.
  exceptions::Result<T> RemoveAt(std::uint32_t index) {
    if (index >= used) return {lang::Nil<T>(), KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
    T removed = std::move(array->elements[index]);
    std::move(begin() + index + 1, end(), begin() + index);
    vacate(used - 1);
    return {std::move(removed), nullptr};
  }

  /// Removes the first element equal to `value`; ElementNotFound when there
  /// is none (the list unchanged).
  [[nodiscard("the element may be missing")]] exceptions::Exception Remove(
      const T& value) requires std::equality_comparable<T> {
    const T* found = std::find(begin(), end(), value);
    if (found == end()) return exceptions::Exception(exceptions::ElementNotFound);
    (void)RemoveAt(static_cast<std::uint32_t>(found - begin()));
    return nullptr;
  }

  /// Removes every element that is equal to one that `other` gives; the
  /// others keep their order. Gives how many were removed. `other` may be this
  /// list. Walks `other` once and buffers what it gives; O(size * other's
  /// size).
  std::uint32_t RemoveAll(const Iterable<T>& other) requires std::equality_comparable<T> {
    return removeWhere(other, true);
  }
  /// Removes every element that is equal to none of those that `other`
  /// gives; otherwise as RemoveAll().
  std::uint32_t RetainAll(const Iterable<T>& other) requires std::equality_comparable<T> {
    return removeWhere(other, false);
  }

  /// Removes every element; the storage keeps its length.
  void Clear() { vacate(0); }

  /// A window on the elements at positions `from` to `to` - 1, in place:
  /// writing through it changes the list (and every record that shares the
  /// storage). Its length is fixed: it does not follow later changes of
  /// `used`, but it stays inside the storage, which never moves, and it is
  /// valid as long as some record of that storage lives. Needs
  /// from <= to <= Size(); otherwise an empty window and a new
  /// IndexOutOfBound.
  ///
  /// @code
  /// auto [window, err] = list->SubMutableList(0, 2);
  /// std::ranges::fill(window, 0);
  /// @endcode
  exceptions::Result<std::span<T>> SubMutableList(std::uint32_t from, std::uint32_t to) {
    if (from > to || to > used) return {{}, KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
    return {std::span<T>(begin() + from, to - from), nullptr};
  }

  /// @}

 private:
  // Shrinks the list to `newUsed` elements and gives the freed positions the
  // zero value, so the storage holds no stale copies (which matters for
  // element types that own resources).
  void vacate(std::uint32_t newUsed) {
    std::fill(begin() + newUsed, end(), lang::Nil<T>());
    used = newUsed;
  }

  std::uint32_t removeWhere(const Iterable<T>& other,
                            bool removeListed) requires std::equality_comparable<T> {
    // Buffered first, so that `other` may share this list's storage.
    std::vector<T> listed;
    for (auto it = other.Iterator(); it->HasNext();) {
      auto [value, err] = it->Next();
      if (!err) listed.push_back(std::move(value));
    }
    auto isListed = [&](const T& v) {
      return std::find(listed.begin(), listed.end(), v) != listed.end();
    };
    T* kept =
        std::remove_if(begin(), end(), [&](const T& v) { return isListed(v) == removeListed; });
    const auto removed = static_cast<std::uint32_t>(end() - kept);
    vacate(static_cast<std::uint32_t>(kept - begin()));
    return removed;
  }

  // Shared between copies of the record; never null, never resized.
  std::shared_ptr<internal::arrayListStorage<T>> array;
  // How many elements are in use; never above array->length.
  std::uint32_t used = 0;
};

/// A new list owned by a std::shared_ptr, with a storage of exactly `cap`
/// zero elements and none in use. A capacity of 0 gives a list that can hold
/// nothing.
///
/// @code
/// auto target = NewArrayListByCapacity<lang::Int>(10000);
/// target->String() == "[]"
/// @endcode
template <class T>
std::shared_ptr<ArrayList<T>> NewArrayListByCapacity(std::uint32_t cap) {
  return std::make_shared<ArrayList<T>>(cap);
}

/// The array list's iterator: `index` is the position of the next element to
/// give. Next() moves only on success: at the end it gives `Nil<T>()` and a new
/// IndexOutOfBound and stays where it is, however often it is called.
///
/// Remove() takes out the element that the last successful Next() gave, once
/// (Java's Iterator.remove); with no such element it fails with a new
/// IndexOutOfBound. It removes by position, so if the list was changed by
/// other means since that Next(), it removes whatever stands there now (or
/// fails when the position is no longer in use).
///
/// Serves one thread at a time.
template <class T>
class arrayListIterator final : public MutableIterator<T> {
 public:
  bool HasNext() override { return index < arrayList->Size(); }

  exceptions::Result<T> Next() override {
    exceptions::Result<T> next = arrayList->Get(index);
    if (next.err) return next;
    ++index;
    canRemove = true;
    return next;
  }

  [[nodiscard("there may be no element to remove")]] exceptions::Exception Remove() override {
    if (!canRemove) return KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
    exceptions::Result<T> removed = arrayList->RemoveAt(index - 1);
    if (removed.err) return removed.err;
    --index;
    canRemove = false;
    return nullptr;
  }

 private:
  friend class ArrayList<T>;

  // `owner` is null when the list is not owned by a std::shared_ptr.
  arrayListIterator(std::shared_ptr<ArrayList<T>> keepAlive, ArrayList<T>* list) noexcept
      : owner(std::move(keepAlive)), arrayList(list) {}

  std::shared_ptr<ArrayList<T>> owner;
  ArrayList<T>* arrayList;
  std::uint32_t index = 0;
  // Whether the last Next() succeeded and its element was not removed yet.
  bool canRemove = false;
};

}  // namespace keel::collections
