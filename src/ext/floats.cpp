// float_round: the engine's decimal rounding as a plain function, so that an
// application rounds figures outside a program exactly as a program does.
#include "ext/floats.hpp"

#include "ext/classes.hpp"

namespace vaskel::ext {
namespace {

[[gnu::cold, gnu::noinline]] bool invalid_method(std::string_view name) {
  const Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (text) PyErr_Format(PyExc_ValueError, "Invalid rounding method %U", text.get());
  return false;
}

constexpr FixedSignature kFloatRound{"float_round", {{"value"}, {"precision_digits"}, {"rounding_method"}}};

PyObject* float_round(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    Args<3> a;
    if (!a.bind(kFloatRound, args, nargs, kwnames)) return nullptr;
    double value;
    std::uint8_t digits;
    std::string_view name;
    if (!get<0>(a, to_float, value)) return nullptr;
    if (!get<1>(a, to_digits, digits)) return nullptr;
    if (!get<2>(a, to_string_view, name)) return nullptr;
    RoundingMethod method;
    if (!parse_method(name, method)) return nullptr;
    return PyFloat_FromDouble(method.round(value, digits));
  });
}

// The signature line shows defaults that the function does not have: every
// argument is required. The line is documentation kept to the letter (Python
// shows it as __text_signature__, the binding does not read it): leave it.
constexpr const char kFloatRoundDoc[] =
    "float_round(value, precision_digits=2, rounding_method='HALF-UP')\n"
    "--\n"
    "\n"
    "Rounds the 'value' with as many precision digits (after the decimal point)\n"
    "using a rounding method (one of \"UP\", \"DOWN\", \"HALF-UP\").";

}  // namespace

bool parse_method(std::string_view name, RoundingMethod& out) noexcept {
  if (name == "UP") {
    out = RoundingMethod::UP;
  } else if (name == "DOWN") {
    out = RoundingMethod::DOWN;
  } else if (name == "HALF-UP") {
    out = RoundingMethod::HALF_UP;
  } else {
    return invalid_method(name);
  }
  return true;
}

PyMethodDef* float_round_method_def() noexcept {
  static PyMethodDef def = fastcall_method("float_round", float_round, kFloatRoundDoc);
  return &def;
}

}  // namespace vaskel::ext
