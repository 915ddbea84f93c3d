// Results and Try: operations return (value, error) pairs; Try turns an
// abrupt failure (Panic, or a std::exception) into such a pair.
#include <keel/exceptions/Exception.hpp>
#include <stdexcept>
#include <string>

namespace ex = keel::exceptions;

ex::Result<int> Divide(int a, int b) {
  if (b == 0) return {0, ex::NewRuntimeException("division by zero", "", false, nullptr)};
  return {a / b, nullptr};
}

// The catch function sees the panic's value and decides what Try gives.
ex::Result<ex::Any> Recover(const ex::Any& caught) {
  (void)ex::Println({"recovered:", caught});
  return {nullptr, ex::NewRuntimeException(caught, "recovered:", false, nullptr)};
}

int main() {
  // Go-style: check err, then use the value.
  if (auto [q, err] = Divide(7, 2); !err) (void)ex::Println({"7 / 2 =", q});
  if (auto [q, err] = Divide(1, 0); err) (void)ex::Println({"1 / 0 failed:", err.Error()});

  // A panic inside the action reaches the catch function.
  auto [v1, e1] = ex::Try([]() -> ex::Result<ex::Any> { ex::Panic("out of disk"); }, Recover);
  (void)ex::Println({"Try gave", v1, "and", e1});

  // So does a std::exception, as an error value with its what() text.
  auto [v2, e2] = ex::Try(
      []() -> ex::Result<ex::Any> {
        return {std::stoi("x"), nullptr};
      },
      Recover);
  (void)ex::Println({"Try gave", v2, "and", e2});

  // An action that succeeds: the catch function is not called.
  auto [v3, e3] = ex::Try([]() -> ex::Result<ex::Any> { return {42, nullptr}; }, Recover);
  (void)ex::Println({"Try gave", v3, "and", e3});
}
