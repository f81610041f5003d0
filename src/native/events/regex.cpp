// The regular-expression step: each expression under "filter-regular-expressions" replaced by what
// `re.compile` makes of it, with `re` read as a global for every expression.
#include "events/ops.hpp"

namespace orvik::events {

PyObject* process_regular_expressions_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    Ref expressions = ops::get(n, args[0], n.key_regular_expressions.get());
    int is_true = expressions ? ops::is_true(expressions.get()) : -1;
    if (is_true <= 0) return is_true < 0 ? nullptr : ops::none();
    int status = ops::for_each_item(n, expressions.get(), [&](PyObject* key, PyObject* expression) noexcept {
        Ref re = ops::load_global(f, n.global_re.get());
        Ref pattern = re ? ops::call_method(n.meth_compile.get(), re.get(), expression) : Ref();
        return pattern ? ops::setitem(expressions.get(), key, pattern.get()) : -1;
    });
    return status < 0 ? nullptr : ops::none();
}

}  // namespace orvik::events
