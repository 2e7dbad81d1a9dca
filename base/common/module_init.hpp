#pragma once
// The init function of a module whose body must end a failed import with the failing
// step's own exception (PYBIND11_MODULE would turn any failure into an ImportError
// "initialization failed"). The module is only cached once its body has run to its end,
// so an import that failed runs the body again next time.
#include <pybind11/pybind11.h>

#if defined(PYBIND11_MODULE_PYINIT)
#define KX_MODULE_WITH_OWN_ERRORS(name, body)                                                   \
    PYBIND11_MODULE_PYINIT(name)                                                                \
    int pybind11_exec_##name(PyObject *pm) {                                                    \
        try {                                                                                   \
            pybind11::detail::ensure_internals();                                               \
            auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);                       \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {        \
                body(m);                                                                        \
                pybind11::detail::cache_completed_module(m);                                    \
            }                                                                                   \
            return 0;                                                                           \
        } catch (pybind11::error_already_set & e) {                                             \
            e.restore();                                                                        \
        } catch (const std::exception &e) {                                                     \
            PyErr_SetString(PyExc_ImportError, e.what());                                       \
        }                                                                                       \
        return -1;                                                                              \
    }
#else
#define KX_MODULE_WITH_OWN_ERRORS(name, body) \
    PYBIND11_MODULE(name, m) { body(m); }
#endif
