// A linearizability checker for recorded histories of a concurrent object, and
// a sequential FIFO queue to check them against.
//
// A history is a list of completed operations, each with the thread that ran
// it, the stamps taken just before the call and just after it returned (from
// one clock shared by all threads, so an operation whose response stamp is
// below another's invocation stamp really finished before the other began),
// the call and what it returned. The history is linearizable when the
// operations can be put in one sequence that keeps every such real-time order
// and in which the sequential model gives each operation the result it
// actually returned.
//
// The search is Wing and Gong's: walk the events in stamp order, linearize a
// pending call when the model accepts its result, go back to the last choice
// when a response is reached whose call could not be linearized. Lowe's
// memoization makes it practical: a (set of linearized operations, model
// state) pair that was tried once leads to the same outcome again, so it is
// not tried twice. Worst case still exponential in the number of operations
// that overlap; short histories of a few threads check in microseconds.
//
// A model M is a class with
//   State, Call, Ret                         State copyable and ==
//   State Initial() const
//   std::optional<State> Step(const State&, const Call&, const Ret&) const
//                                            the state after the call, or none
//                                            when it cannot return that result
//   std::size_t Hash(const State&) const
//   std::string Show(const Call&, const Ret&) const, Show(const State&) const
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace keel::lincheck {

template <class M>
concept SequentialModel = requires(const M& m, const typename M::State& s,
                                   const typename M::Call& c, const typename M::Ret& r) {
  { m.Initial() } -> std::same_as<typename M::State>;
  { m.Step(s, c, r) } -> std::same_as<std::optional<typename M::State>>;
  { m.Hash(s) } -> std::convertible_to<std::size_t>;
  { m.Show(c, r) } -> std::convertible_to<std::string>;
  { m.Show(s) } -> std::convertible_to<std::string>;
  { s == s } -> std::convertible_to<bool>;
};

template <class M>
struct Operation {
  int thread = 0;
  std::uint64_t invoked = 0;
  std::uint64_t responded = 0;
  typename M::Call call;
  typename M::Ret ret;
};

struct Verdict {
  bool linearizable = false;
  std::string report;  // empty when linearizable
};

namespace detail {

// The set of linearized operations, one bit each.
struct OpSet {
  std::vector<std::uint64_t> words;
  explicit OpSet(std::size_t n) : words((n + 63) / 64, 0) {}
  void Flip(std::size_t i) { words[i / 64] ^= std::uint64_t{1} << (i % 64); }
  bool operator==(const OpSet&) const = default;
};

template <class M>
struct Memo {
  OpSet done;
  typename M::State state;
  bool operator==(const Memo& o) const { return done == o.done && state == o.state; }
};

template <class M>
struct MemoHash {
  const M* model;
  std::size_t operator()(const Memo<M>& m) const {
    std::size_t h = model->Hash(m.state);
    for (std::uint64_t w : m.done.words)
      h = h * 0x9E3779B97F4A7C15u ^ std::hash<std::uint64_t>{}(w);
    return h;
  }
};

// One event of the history: a call or a response, linked in stamp order so
// that linearizing an operation can take both of its events out and undo can
// put them back (dancing links).
struct Event {
  std::size_t op = 0;
  bool isCall = false;
  Event* match = nullptr;  // a call's response
  Event* prev = nullptr;
  Event* next = nullptr;
};

inline void Lift(Event* call) {
  call->prev->next = call->next;
  if (call->next) call->next->prev = call->prev;
  Event* ret = call->match;
  ret->prev->next = ret->next;
  if (ret->next) ret->next->prev = ret->prev;
}

inline void Unlift(Event* call) {
  Event* ret = call->match;
  ret->prev->next = ret;
  if (ret->next) ret->next->prev = ret;
  call->prev->next = call;
  if (call->next) call->next->prev = call;
}

}  // namespace detail

// Describe
//
// The history as a table, operations by invocation, numbered in that order.
template <SequentialModel M>
std::string Describe(const M& model, const std::vector<Operation<M>>& ops) {
  std::string out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Operation<M>& op = ops[i];
    out += fmt::format("  #{:<3} thread {:<2} [{:>4}, {:>4}]  {}\n", i, op.thread, op.invoked,
                       op.responded, model.Show(op.call, op.ret));
  }
  return out;
}

// Check
//
// Whether `history` is linearizable against `model`. On failure the
// report shows the history by invocation and the longest sequence of its
// operations that the search could linearize, with the model's state after
// it: the operations it leaves out are where to look.
template <SequentialModel M>
Verdict Check(const M& model, std::vector<Operation<M>> history) {
  using State = typename M::State;
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.invoked < b.invoked; });
  const std::size_t n = history.size();

  for (std::size_t i = 0; i < n; ++i) {
    if (history[i].responded < history[i].invoked) {
      return {false, fmt::format("malformed history: #{} responds before it is invoked\n{}", i,
                                 Describe(model, history))};
    }
  }

  // Events in stamp order; a call before a response at the same stamp, so
  // that equal stamps count as overlapping rather than ordered.
  std::vector<detail::Event> events(2 * n);
  std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (stamp, call: 0 or response: 1)
  for (std::size_t i = 0; i < n; ++i) {
    events[2 * i] = {i, true, &events[2 * i + 1], nullptr, nullptr};
    events[2 * i + 1] = {i, false, nullptr, nullptr, nullptr};
    order.emplace_back(history[i].invoked, 2 * i);
    order.emplace_back(history[i].responded, 2 * i + 1);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return events[a.second].isCall && !events[b.second].isCall;
  });
  detail::Event head;
  detail::Event* tail = &head;
  for (const auto& [stamp, index] : order) {
    detail::Event* e = &events[index];
    e->prev = tail;
    tail->next = e;
    tail = e;
  }

  struct Choice {
    detail::Event* call;
    State before;
  };
  std::vector<Choice> stack;
  std::vector<std::size_t> longest;
  std::optional<State> longestState;
  detail::OpSet done(n);
  std::unordered_set<detail::Memo<M>, detail::MemoHash<M>> seen(64, detail::MemoHash<M>{&model});
  State state = model.Initial();

  detail::Event* e = head.next;
  while (head.next != nullptr) {
    if (e->isCall) {
      const Operation<M>& op = history[e->op];
      if (std::optional<State> after = model.Step(state, op.call, op.ret)) {
        detail::OpSet next = done;
        next.Flip(e->op);
        if (seen.insert({next, *after}).second) {
          stack.push_back({e, std::move(state)});
          state = std::move(*after);
          done = std::move(next);
          detail::Lift(e);
          if (stack.size() > longest.size()) {
            longest.clear();
            for (const Choice& c : stack) longest.push_back(c.call->op);
            longestState = state;
          }
          e = head.next;
          continue;
        }
      }
      e = e->next;
    } else {
      // A response whose call is still pending: no order of what is left
      // begins here. Undo the last choice and try the call after it.
      if (stack.empty()) break;
      Choice last = std::move(stack.back());
      stack.pop_back();
      state = std::move(last.before);
      done.Flip(last.call->op);
      detail::Unlift(last.call);
      e = last.call->next;
    }
  }
  if (head.next == nullptr) return {true, {}};

  std::string report = fmt::format(
      "not linearizable: {} operations, by invocation ([invoked, responded] stamps):\n{}", n,
      Describe(model, history));
  if (longest.empty()) {
    report += "no operation can go first";
  } else {
    report += fmt::format("longest linearizable sequence ({} of {}):", longest.size(), n);
    for (std::size_t i : longest) report += fmt::format(" #{}", i);
    report += fmt::format("; state after it: {}", model.Show(*longestState));
  }
  return {false, std::move(report)};
}

// FifoQueueModel
//
// A sequential first-in, first-out queue of T: Push(v) appends; PushAll(vs)
// appends all of vs at once, in order (one operation); Offer() takes the
// front or reports empty; IsEmpty(); Remove(x) takes the first element equal
// to x, if any.
template <class T>
struct FifoQueueModel {
  enum class Kind { kPush, kOffer, kIsEmpty, kRemove, kPushAll };
  struct Call {
    Kind kind = Kind::kPush;
    T arg{};               // Push and Remove
    std::vector<T> all{};  // PushAll
  };
  // Offer: ok when it gave `value`; IsEmpty and Remove: ok is the answer.
  struct Ret {
    bool ok = true;
    T value{};
  };
  using State = std::vector<T>;  // front first

  static Call Push(T v) { return {Kind::kPush, std::move(v), {}}; }
  static Call PushAll(std::vector<T> vs) { return {Kind::kPushAll, T{}, std::move(vs)}; }
  static Call Offer() { return {Kind::kOffer, T{}, {}}; }
  static Call IsEmpty() { return {Kind::kIsEmpty, T{}, {}}; }
  static Call Remove(T v) { return {Kind::kRemove, std::move(v), {}}; }
  static Ret Done() { return {true, T{}}; }
  static Ret Value(T v) { return {true, std::move(v)}; }
  static Ret Empty() { return {false, T{}}; }
  static Ret Answer(bool b) { return {b, T{}}; }

  State Initial() const { return {}; }

  std::optional<State> Step(const State& s, const Call& c, const Ret& r) const {
    switch (c.kind) {
      case Kind::kPush: {
        State next = s;
        next.push_back(c.arg);
        return next;
      }
      case Kind::kPushAll: {
        State next = s;
        next.insert(next.end(), c.all.begin(), c.all.end());
        return next;
      }
      case Kind::kOffer:
        if (!r.ok) return s.empty() ? std::optional<State>(s) : std::nullopt;
        if (s.empty() || !(s.front() == r.value)) return std::nullopt;
        return State(s.begin() + 1, s.end());
      case Kind::kIsEmpty:
        return r.ok == s.empty() ? std::optional<State>(s) : std::nullopt;
      case Kind::kRemove: {
        auto it = std::find(s.begin(), s.end(), c.arg);
        if (r.ok != (it != s.end())) return std::nullopt;
        if (!r.ok) return s;
        State next = s;
        next.erase(next.begin() + (it - s.begin()));
        return next;
      }
    }
    return std::nullopt;
  }

  std::size_t Hash(const State& s) const {
    std::size_t h = s.size();
    for (const T& v : s) h = h * 31 + std::hash<T>{}(v);
    return h;
  }

  std::string Show(const Call& c, const Ret& r) const {
    switch (c.kind) {
      case Kind::kPush:
        return fmt::format("Push({})", c.arg);
      case Kind::kPushAll:
        return fmt::format("PushAll({})", fmt::join(c.all, ", "));
      case Kind::kOffer:
        return r.ok ? fmt::format("Offer() -> {}", r.value) : std::string("Offer() -> empty");
      case Kind::kIsEmpty:
        return fmt::format("IsEmpty() -> {}", r.ok);
      case Kind::kRemove:
        return fmt::format("Remove({}) -> {}", c.arg, r.ok);
    }
    return "?";
  }

  std::string Show(const State& s) const {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", s[i]);
    return out + "]";
  }
};

}  // namespace keel::lincheck
