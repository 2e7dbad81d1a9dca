// The ifm data tree: the walkers of IfmCommDriver (node of an address, service
// listings, value information) and the IfmBaseDriver mixin that fetches each master's
// tree once and keeps it.
#include "_Corvane/assembly/vendor.hpp"
#include "common/exit_stop.hpp"
#include "_Corvane/ifm/ifm.hpp"

#include <string>
#include <vector>

namespace corvane::ifm {

namespace {

constexpr long long kRequestId = 7317;

bool endsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The dict test comes first because a walk may also hand in a list or another value, for which the
// answer is simply false.
bool hasMember(py::handle node, const char *name) {
    return PyDict_Check(node.ptr()) && py::reinterpret_borrow<py::dict>(node).contains(name);
}

[[noreturn]] void notInTree(py::handle name) { kx::raiseTarvosk("NotSupportedError", py::none(), name); }

// Bounds the depth of the recursive listing: a hostile tree raises RecursionError.
class RecursionGuard {
public:
    RecursionGuard() {
        // On failure Python has already set the RecursionError. Throwing from the constructor
        // means the destructor does not run, so the depth counter is not lowered for a level that
        // was never entered.
        if (Py_EnterRecursiveCall(" while listing the ifm data tree")) throw py::error_already_set();
    }
    ~RecursionGuard() {
        // A thread ended by the host at interpreter exit unwinds without a thread state.
        if (kx::hasThreadState()) Py_LeaveRecursiveCall();
    }
    // A copy would lower the depth counter a second time.
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace

// Walks from `tree` down the "subs" lists by identifier. The path is a text with slashes or a
// sequence of names. With `retData` the node itself is returned, otherwise its children, or the
// node if it has none. A path that does not exist gives None or, with `raiseException`, an error
// that carries `name` and not the path.
py::object getTreeSub(py::object tree, py::object sub, py::object retData, py::object name, py::object raiseException) {
    std::vector<py::object> comps;
    if (PyUnicode_Check(sub.ptr())) {
        std::string s = kx::toStr(sub);
        if (!s.empty() && s[0] == '/') s.erase(0, 1);
        // An empty path or "/" means the top, and returns the list of children even if `retData`
        // asks for the node.
        if (s.empty()) return tree["subs"];
        // One slash at each end is dropped, so "/a/b/" and "a/b" both give the names a and b.
        if (s.back() == '/') s.pop_back();
        std::size_t start = 0;
        while (true) {
            std::size_t pos = s.find('/', start);
            comps.push_back(py::str(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
            if (pos == std::string::npos) break;
            start = pos + 1;
        }
    } else {
        for (py::handle c : sub) comps.push_back(py::reinterpret_borrow<py::object>(c));
        if (comps.empty()) return tree["subs"];
    }
    py::object node = tree;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        py::object found;
        if (hasMember(node, "subs")) {
            for (py::handle child : node["subs"]) {
                if (py::object(child["identifier"]).equal(comps[i])) {
                    found = py::reinterpret_borrow<py::object>(child);
                    break;
                }
            }
        }
        if (!found) {
            if (kx::truthy(raiseException)) notInTree(name);
            return py::none();
        }
        node = found;
    }
    if (kx::truthy(retData)) return node;
    // Callers must expect two shapes: a list of children, or the dict of a leaf such as a service.
    return hasMember(node, "subs") ? py::object(node["subs"]) : node;
}

bool hasService(py::object tree, py::object sub, py::object, py::object) {
    py::object node = getTreeSub(tree, sub, py::bool_(false), py::none(), py::bool_(false));
    // A node whose "subs" list is empty also counts as not there.
    return !node.is_none() && kx::truthy(node);
}

// Lists the addresses of all services below `sub`, depth first in tree order. `ident` keeps only
// services of that name, and the two strip arguments shorten the addresses afterwards.
py::list getServices(py::object tree, py::object sub, py::object ident, py::object pre, py::object name,
                     py::object stripGetSetData, py::object strip) {
    RecursionGuard guard;
    py::object children = getTreeSub(tree, sub, py::bool_(false), name, py::bool_(true));
    std::string subText = sub.is_none() ? std::string() : kx::toStr(sub);
    std::string prefix;
    if (PyDict_Check(children.ptr()) && hasMember(children, "type") &&
        py::object(children["type"]).equal(py::str("service"))) {
        // `sub` names a service itself, so it is treated as the only child of its parent:
        // "/a/getdata" loses 7 + 1 characters, leaves the prefix "/a" and is put together again in
        // the loop.
        std::size_t cut = kx::toStr(children["identifier"]).size() + 1;
        prefix = subText.size() > cut ? subText.substr(0, subText.size() - cut) : std::string();
        py::list one;
        one.append(children);
        children = one;
    } else if (!subText.empty() && subText != "/") {
        prefix = subText[0] == '/' ? subText : "/" + subText;
    } else {
        // `pre` counts only when no path is given, which is how the recursion below hands down the
        // address reached so far.
        prefix = pre.is_none() ? std::string() : kx::toStr(pre);
    }
    // The leading slash makes the filter match a whole name and not just the end of a longer one.
    std::string identText = (!ident.is_none() && kx::truthy(ident)) ? "/" + kx::toStr(ident) : std::string();
    bool stripSuffix = kx::truthy(stripGetSetData);
    std::string stripText = (!strip.is_none() && kx::truthy(strip)) ? kx::toStr(strip) : std::string();
    py::list result;
    for (py::handle child : children) {
        std::string adr = prefix + "/" + kx::toStr(child["identifier"]);
        if (py::object(child["type"]).equal(py::str("service"))) {
            if (!identText.empty() && !endsWith(adr, identText)) continue;
            // Has to follow the `ident` test, which needs the service name that is cut off here. A
            // bare "/getdata" is kept, since nothing would be left of it.
            if (stripSuffix && adr.size() > 8 && (endsWith(adr, "/getdata") || endsWith(adr, "/setdata")))
                adr.resize(adr.size() - 8);
            if (!stripText.empty() && adr.rfind(stripText, 0) == 0) adr.erase(0, stripText.size());
            result.append(py::str(adr));
        } else {
            // The child serves as the tree of the next level with an empty path, so every child
            // that is not a service must have a "subs" member. Passing the full address as `pre`
            // lets `strip` still match from the beginning.
            py::list below = getServices(py::reinterpret_borrow<py::object>(child), py::str(""), ident,
                                         py::str(adr), name, stripGetSetData, strip);
            for (py::handle a : below) result.append(a);
        }
    }
    return result;
}

// Returns only the last name of each address after the data service is cut off: "/a/b/getdata"
// gives "b". Without an `ident`, an element with both getdata and setdata appears twice.
py::list getServicesEnd(py::object tree, py::object sub, py::object ident, py::object pre, py::object name) {
    py::list result;
    for (py::handle a : getServices(tree, sub, ident, pre, name, py::bool_(true), py::none())) {
        std::string text = kx::toStr(a);
        std::size_t pos = text.rfind('/');
        result.append(py::str(pos == std::string::npos ? text : text.substr(pos + 1)));
    }
    return result;
}

// Returns (value list, type, valuation) for an address given with or without its data service. The
// value list is None for anything but an enumeration.
py::tuple getTreeValueInfo(py::object tree, py::object adr, py::object name, py::object raiseException) {
    std::string a = kx::toStr(adr);
    std::size_t n = a.size();
    if (n > 8 && a[n - 8] == '/' && (a[n - 7] == 'g' || a[n - 7] == 's') && endsWith(a, "etdata")) a.resize(n - 8);
    // An address that is not in the tree raises whatever `raiseException` says; that argument only
    // decides whether a type other than an enumeration is an error.
    py::object node = getTreeSub(tree, py::str(a), py::bool_(true), name, py::bool_(true));
    py::object type = node["type"];
    py::object values = py::none();
    py::object valuation = py::none();
    if (type.equal(py::str("data"))) {
        py::object format = node["format"];
        // "data" only says that the node holds a value, so the type from its format takes its
        // place. Other nodes, such as structures, keep their own type and have no valuation.
        type = format["type"];
        valuation = format.attr("get")("valuation");
    }
    if (type.equal(py::str("enum"))) {
        py::dict list;
        py::object intType = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
        // JSON object keys are texts, but the values read are numbers. Converting "3" to 3 lets
        // the readers look up a value directly.
        for (auto [key, text] : py::reinterpret_borrow<py::dict>(valuation["valuelist"])) list[intType(key)] = text;
        values = list;
    } else if (kx::truthy(raiseException)) {
        throw py::type_error("ifm: cannot get enum list: " + a + " is not an enum");
    }
    return py::make_tuple(values, type, valuation);
}

py::object getTreeValueList(py::object tree, py::object adr, py::object name, py::object raiseException) {
    return commDriver().attr("_getTreeValueInfo")(tree, adr, name, raiseException)[py::int_(0)];
}

py::object getTreeType(py::object tree, py::object adr, py::object name, py::object raiseException) {
    return commDriver().attr("_getTreeValueInfo")(tree, adr, name, raiseException)[py::int_(1)];
}

// ---- IfmBaseDriver ---------------------------------------------------------------------

void baseInit(py::object self) {
    self.attr("_cid") = py::int_(kRequestId);
    // Keyed by address, since one base driver serves several masters.
    self.attr("_tree") = py::dict();
    self.attr("_eventSubscribedPorts") = py::dict();
    self.attr("_timerSubscribedPorts") = py::dict();
}

py::object baseGetTree(py::object self, py::object address, py::object sendRcv, py::object stat, py::object auth,
                       py::object /*cid*/, py::object noLock) {
    py::dict trees = self.attr("_tree");
    // A kept tree is returned as it is, whatever `auth` or `stat` are given, and nothing here
    // refreshes it.
    if (trees.contains(address)) return trees[address];
    py::object tree = commDriver().attr("_getTlgData")(address, sendRcv, "gettree", stat, py::none(), auth,
                                                       self.attr("_cid"), py::none(), noLock,
                                                       ipBaseDriver().attr("_discoverTimeout"));
    // Runs only after the request succeeded, so a failed one leaves no entry and the next call
    // tries again. The attribute is read anew, so the tree goes into the dict that is current
    // after the request.
    py::dict(self.attr("_tree"))[address] = tree;
    return tree;
}

py::object getSubscribedPorts(py::object self, py::object address) {
    py::dict subscribed = self.attr("_eventSubscribedPorts");
    // A known address returns the stored object itself, so changes to it are kept; the empty list
    // returned for an unknown one is not stored.
    if (subscribed.contains(address)) return subscribed[address];
    return py::list();
}

}  // namespace corvane::ifm
