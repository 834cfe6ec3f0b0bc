#include "qm_antinuke/cache/unpickle.hpp"

#include <stdexcept>
#include <vector>

#include "qm_antinuke/cache/model/pickle_reader.hpp"

namespace qm::cache {

namespace {

using model::PickleGraph;
using model::PickleKind;

py::object wide_int(std::string_view le) {
    static auto* from_bytes = new py::object(py::module_::import("builtins").attr("int").attr("from_bytes"));
    return (*from_bytes)(py::bytes(le.data(), le.size()), "little", py::arg("signed") = true);
}

py::object text(std::string_view utf8, bool surrogates) {
    // Only a lone surrogate needs the slower decode that lets it through.
    if (!surrogates) return py::str(utf8.data(), utf8.size());
    return py::bytes(utf8.data(), utf8.size()).attr("decode")("utf-8", "surrogatepass");
}

// The objects made so far, one per reachable node.
class Made {
public:
    explicit Made(std::size_t n) : objects_(n) {}
    py::object& operator[](PickleGraph::Index i) {
        // The reader guarantees an element is built before what holds it; this only keeps a
        // broken promise from reaching Python as a null object.
        if (!objects_.at(i)) throw std::logic_error("pickle element used before it was built");
        return objects_[i];
    }
    void set(PickleGraph::Index i, py::object o) { objects_[i] = std::move(o); }

private:
    std::vector<py::object> objects_;
};

void add_all(py::set& s, const PickleGraph& g, PickleGraph::Index i, Made& made) {
    for (PickleGraph::Index e : g.items(i))
        if (!s.add(made[e])) throw py::error_already_set();
}

}  // namespace

py::object unpickle_plain(std::string data) {
    const PickleGraph g = model::read_pickle(std::move(data));
    Made made(g.size());
    // In index order, immutable values whole (their elements come first), mutable containers
    // empty: a tuple may hold a list that is filled later, as in the pickle.
    for (PickleGraph::Index i = 0; i < g.size(); ++i) {
        if (!g.reachable(i)) continue;
        switch (g.kind(i)) {
            case PickleKind::None: made.set(i, py::none()); break;
            case PickleKind::Bool: made.set(i, py::bool_(g.boolean(i))); break;
            case PickleKind::Int: made.set(i, py::int_(g.integer(i))); break;
            case PickleKind::BigInt: made.set(i, wide_int(g.data(i))); break;
            case PickleKind::Float: made.set(i, py::float_(g.real(i))); break;
            case PickleKind::Str: made.set(i, text(g.data(i), g.has_surrogates(i))); break;
            case PickleKind::Bytes: made.set(i, py::bytes(g.data(i).data(), g.data(i).size())); break;
            case PickleKind::ByteArray: made.set(i, py::bytearray(g.data(i).data(), g.data(i).size())); break;
            case PickleKind::Tuple: {
                const auto items = g.items(i);
                py::tuple t(items.size());
                for (std::size_t k = 0; k < items.size(); ++k) t[k] = made[items[k]];
                made.set(i, std::move(t));
                break;
            }
            case PickleKind::FrozenSet: {
                py::set s;
                add_all(s, g, i, made);
                made.set(i, py::frozenset(std::move(s)));
                break;
            }
            case PickleKind::List: made.set(i, py::list()); break;
            case PickleKind::Dict: made.set(i, py::dict()); break;
            case PickleKind::Set: made.set(i, py::set()); break;
        }
    }
    // Then the mutable containers' elements, each container's in the order they were added.
    for (PickleGraph::Index i = 0; i < g.size(); ++i) {
        if (!g.reachable(i)) continue;
        const PickleKind kind = g.kind(i);
        if (kind != PickleKind::List && kind != PickleKind::Dict && kind != PickleKind::Set) continue;
        const auto items = g.items(i);
        switch (kind) {
            case PickleKind::List: {
                py::list l = py::reinterpret_borrow<py::list>(made[i]);
                for (PickleGraph::Index e : items) l.append(made[e]);
                break;
            }
            case PickleKind::Dict: {
                py::dict d = py::reinterpret_borrow<py::dict>(made[i]);
                for (std::size_t k = 0; k + 1 < items.size(); k += 2) d[made[items[k]]] = made[items[k + 1]];
                break;
            }
            default: {
                py::set s = py::reinterpret_borrow<py::set>(made[i]);
                add_all(s, g, i, made);
                break;
            }
        }
    }
    return made[g.root()];
}

}  // namespace qm::cache
