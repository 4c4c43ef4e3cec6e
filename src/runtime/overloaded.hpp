// The visitor of a variant made of one lambda per alternative: `std::visit(Overloaded{[](A&) {...}, [](B&) {...}},
// v)`. Here for every area that visits the messages and choices it keeps as variants (the engine's commands, the
// recogniser's routes).
#pragma once

namespace nuvek::runtime {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace nuvek::runtime
