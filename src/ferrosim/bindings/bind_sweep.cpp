#include <csignal>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ferrosim/bindings/bindings.hpp"
#include "ferrosim/bindings/equilibration_warning.hpp"
#include "ferrosim/bindings/int_argument.hpp"
#include "ferrosim/bindings/result_record.hpp"
#include "ferrosim/bindings/signal_relay.hpp"
#include "ferrosim/bindings/term_signal.hpp"
#include "ferrosim/sweep/sweep_driver.hpp"
#include "ferrosim/sweep/sweep_name.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"

namespace py = pybind11;

namespace ferrosim::bindings {

// The sweep's output_dir: whatever os.fspath takes (str, bytes and os.PathLike; bytearray
// too), as the bytes Python's own file functions would pass to the system: a str encoded
// with the file-system encoding and its error handler, surrogateescape, so that a name
// that is not valid UTF-8 (os.fsdecode of its bytes) names the same directory.
struct OutputDir {
    std::string text;
};

}  // namespace ferrosim::bindings

namespace pybind11::detail {

template <>
struct type_caster<ferrosim::bindings::OutputDir> {
    PYBIND11_TYPE_CASTER(ferrosim::bindings::OutputDir, const_name("str | bytes | os.PathLike"));

    bool load(handle source, bool /*convert*/) {
        object path = reinterpret_borrow<object>(source);
        if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
            !PyByteArray_Check(source.ptr())) {
            // Only objects with __fspath__ get through; anything else stays refused.
            PyObject* fs_path = PyOS_FSPath(source.ptr());
            if (fs_path == nullptr) {
                PyErr_Clear();
                return false;
            }
            path = reinterpret_steal<object>(fs_path);
        }
        if (PyUnicode_Check(path.ptr())) {
            PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
            if (encoded == nullptr) {
                PyErr_Clear();
                return false;
            }
            path = reinterpret_steal<object>(encoded);
        }
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_Check(path.ptr())) {
            bytes = PyBytes_AS_STRING(path.ptr());
            size = PyBytes_GET_SIZE(path.ptr());
        } else {
            bytes = PyByteArray_AS_STRING(path.ptr());
            size = PyByteArray_GET_SIZE(path.ptr());
        }
        value.text.assign(bytes, static_cast<std::size_t>(size));
        return true;
    }
};

// An argument received as it is, to be converted by the sweep itself, inside its agreement,
// so that a value of the wrong type on one process is told to the others instead of
// leaving them waiting for it. The signature shows the annotation of the conversion that
// will be applied.
template <class Python>
struct Received {
    object value;
};

template <class Python>
struct type_caster<Received<Python>> {
    PYBIND11_TYPE_CASTER(Received<Python>, make_caster<Python>::name);

    bool load(handle source, bool /*convert*/) {
        value.value = reinterpret_borrow<object>(source);
        return true;
    }
};

}  // namespace pybind11::detail

namespace ferrosim::bindings {

namespace {

// The records in local order.
py::list records_to_list(const std::vector<TemperatureResult>& records) {
    py::list list;
    for (const TemperatureResult& record : records) {
        list.append(record_of(record.T, record.L, record.results));
    }
    return list;
}

// Asked by the sweep on the calling thread every few milliseconds, without the interpreter
// lock: a sweep must not wait for the lock behind other Python threads, which may hold it
// for a whole direct run. Only once a signal with a Python handler has arrived (the relay's
// flag) does it take the lock, to run the handlers, and it keeps what a handler raised
// (KeyboardInterrupt for SIGINT) to raise it when the sweep has stopped on every process.
// Handlers run only in the main thread, so a sweep called from another thread is stopped
// by nothing.
class SignalCheck {
public:
    // With the lock held, before the sweep: a signal that arrived just before the call and
    // whose handler has not run yet counts from the start.
    // `catch_term`: the sweep keeps checkpoints, so SIGTERM (at its default action) stops it
    // too, after the states are written.
    explicit SignalCheck(bool catch_term) : term_(catch_term) {
        if (watch_.raised_before_start()) raised_.emplace();
    }

    bool operator()() {
        if (raised_) {
            if (reported_) return false;
            reported_ = true;
            return true;
        }
        if (term_.arrived()) {
            const py::gil_scoped_acquire lock;
            PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGTERM).ptr());
            raised_.emplace();
            reported_ = true;
            return true;
        }
        // Takes the exception out of the thread state, with the lock held.
        if (!watch_.handler_raised([this] { raised_.emplace(); })) return false;
        reported_ = true;
        return true;
    }

    std::optional<py::error_already_set>& raised() { return raised_; }

private:
    MainThreadSignalWatch watch_;
    TermSignalCatch term_;
    std::optional<py::error_already_set> raised_;
    bool reported_ = false;
};

// The Python value each setting's native type is converted from: pybind11's own
// conversion of that type, but for output_dir, which also takes path objects, and for
// integers, whose signature then says `int`.
// `python_default` is the Python value of a keyword-only setting's default.
template <class Native, class = void>
struct PythonValue {
    using type = Native;
    static Native native(Native&& value) { return std::move(value); }
    static py::object python_default(const Native& value) { return py::cast(value); }
};

template <>
struct PythonValue<std::string> {
    using type = OutputDir;
    static std::string native(OutputDir&& value) { return std::move(value.text); }
    static py::object python_default(const std::string& value) { return py::cast(value); }
};

template <class Integer>
struct PythonValue<
    Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>> {
    using type = IntArgument<Integer>;
    static Integer native(IntArgument<Integer>&& value) { return value.value; }
    static py::object python_default(Integer value) { return py::int_(value); }
};

// A folder as output_dir takes one, or None.
template <>
struct PythonValue<CheckpointDir> {
    using type = std::optional<OutputDir>;
    static CheckpointDir native(std::optional<OutputDir>&& value) {
        if (!value) return {};
        return CheckpointDir{std::move(value->text)};
    }
    static py::object python_default(const CheckpointDir&) { return py::none(); }
};

// The schedule's name as a str; the settings check refuses names it does not know.
template <>
struct PythonValue<SweepSchedule> {
    using type = std::string;
    static SweepSchedule native(std::string&& value) { return SweepSchedule{std::move(value)}; }
    static py::object python_default(const SweepSchedule& value) { return py::str(value.name); }
};

// A sequence of step counts, each converted as an int parameter is, or None.
template <>
struct PythonValue<std::optional<std::vector<int>>> {
    using type = std::optional<std::vector<IntArgument<int>>>;
    static std::optional<std::vector<int>> native(type&& value) {
        if (!value) return std::nullopt;
        std::vector<int> counts;
        counts.reserve(value->size());
        for (const IntArgument<int>& count : *value) counts.push_back(count.value);
        return counts;
    }
    static py::object python_default(const std::optional<std::vector<int>>&) { return py::none(); }
};

template <std::size_t k>
using Setting =
    PythonValue<typename std::tuple_element_t<k, std::decay_t<decltype(sweep_fields)>>::value_type>;

py::list sweep(const SweepSettings& settings, const std::optional<SettingRefusal>& refused) {
    std::vector<TemperatureResult> records;
    SignalCheck signals(settings.checkpoint_dir.path.has_value());
    try {
        // The arguments are native copies by now; the sweep touches no Python object but
        // through the signal check, so other Python threads run for its whole length.
        // Leaving by an exception retakes the lock before the exception is translated.
        py::gil_scoped_release release;
        records = run_parallel_metropolis(
            settings, [&signals] { return signals(); }, refused);
    } catch (const SweepInterrupted&) {
        if (signals.raised()) throw std::move(*signals.raised());
        throw;
    }
    py::list list = records_to_list(records);
    warn_if_unequilibrated(records, settings.use_wolff);
    return list;
}

// What a refused argument should have been, for its TypeError.
template <class Python>
const char* expected_of() {
    if constexpr (std::is_same_v<Python, std::vector<double>>) return "a sequence of float";
    if constexpr (std::is_same_v<Python, IntArgument<int>>) return "an int of 32 bits";
    if constexpr (std::is_same_v<Python, IntArgument<unsigned>>) {
        return "an int from 0 to 4294967295";
    }
    if constexpr (std::is_same_v<Python, OutputDir>) return "str, bytes or os.PathLike";
    if constexpr (std::is_same_v<Python, bool>) return "bool";
    if constexpr (std::is_same_v<Python, std::optional<double>>) return "a float or None";
    if constexpr (std::is_same_v<Python, std::string>) return "a str";
    if constexpr (std::is_same_v<Python, double>) return "a float";
    if constexpr (std::is_same_v<Python, std::optional<std::vector<IntArgument<int>>>>) {
        return "a sequence of int (of 32 bits each) or None";
    }
    if constexpr (std::is_same_v<Python, std::optional<OutputDir>>) {
        return "str, bytes, os.PathLike or None";
    }
    return "another type";
}

// A refused value as its message shows it: its repr when short, else its type.
std::string described(const py::handle value) {
    std::string text;
    try {
        text = py::repr(value).cast<std::string>();
    } catch (py::error_already_set&) {
    }
    if (!text.empty() && text.size() <= 60) return text;
    return "a value of type " +
           py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Converts argument k into its setting as pybind11 converts a parameter of its type, or
// records why it cannot (the first such argument in call order is the one refused).
template <std::size_t k>
void convert_into(SweepSettings& settings, const py::object& received,
                  std::optional<SettingRefusal>& refused) {
    using Python = typename Setting<k>::type;
    if (refused) return;
    py::detail::make_caster<Python> caster;
    bool loaded = false;
    std::string reason;
    try {
        loaded = caster.load(received, true);
    } catch (py::error_already_set& error) {
        reason = std::string(": ") + error.what();
    }
    if (loaded) {
        settings.*std::get<k>(sweep_fields).member =
            Setting<k>::native(py::detail::cast_op<Python&&>(std::move(caster)));
        return;
    }
    const char* name = std::get<k>(sweep_fields).name;
    refused = SettingRefusal{
        static_cast<int>(k),
        std::make_exception_ptr(py::type_error(
            std::string(sweep_function_name) + "(): incompatible function arguments: '" + name +
            "' must be " + expected_of<Python>() + ", got " + described(received) + reason))};
}

// The bound function: one parameter per row of the settings table, in its order, each
// converted here rather than by pybind11 (see Received); the keyword-only ones default to
// None.
template <std::size_t... k>
py::list sweep_of_arguments(py::detail::Received<typename Setting<k>::type>... received) {
    SweepSettings settings;
    std::optional<SettingRefusal> refused;
    (convert_into<k>(settings, received.value, refused), ...);
    return sweep(settings, refused);
}

// A keyword-only parameter, with its member's value in a default-made SweepSettings as
// its default.
template <std::size_t k>
py::arg_v keyword_argument() {
    const auto& field = std::get<k>(sweep_fields);
    return py::arg_v(field.name, Setting<k>::python_default(SweepSettings{}.*field.member));
}

template <std::size_t... p, std::size_t... q>
void define_sweep(py::module_& module, std::index_sequence<p...>, std::index_sequence<q...>) {
    constexpr std::size_t first_keyword_only = sweep_positional_count;
    module.def(sweep_function_name, &sweep_of_arguments<p..., (first_keyword_only + q)...>,
               py::arg(std::get<p>(sweep_fields).name)..., py::kw_only(),
               keyword_argument<first_keyword_only + q>()...,
               "Run the parallel Metropolis simulation");
}

}  // namespace

void bind_sweep(py::module_& module) {
    define_sweep(module, std::make_index_sequence<sweep_positional_count>(),
                 std::make_index_sequence<sweep_setting_count - sweep_positional_count>());
}

}  // namespace ferrosim::bindings
