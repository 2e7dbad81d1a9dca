// The OpenAPI document of a REST master's command set: which document applies, its
// title, tags and paths, the listing behind the help text, and schema resolution.
#include "_Corvane/rest/tree.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {
// Answers questions about the REST interface from its OpenAPI document, held as nested Python
// mappings. The user methods list title, tags and paths, while `_rawGetTree` selects paths and
// operations and has the static `_getTreeInfo` describe them. That step resolves parameters,
// request body and response through `_getType`, `_getSchema` and `_getDef`, which follows "$ref"
// entries. The steps call each other through the Python class, so they depend on the names
// registered at the end. This counter is kept per thread and bounds how deep reference chains may
// go.
thread_local int depth = 0;
// 200 nested guards are allowed; the 201st raises RecursionError.
constexpr int kMaxDepth = 200;
}  // namespace

DepthGuard::DepthGuard() {
    if (++depth > kMaxDepth) {
        // The destructor does not run when the constructor throws, so the count is taken back
        // here. Otherwise each refusal would lower the limit for the rest of the thread's life.
        --depth;
        PyErr_SetString(PyExc_RecursionError, "REST API description nested too deeply (cyclic reference?)");
        throw py::error_already_set();
    }
}
DepthGuard::~DepthGuard() { --depth; }

// A missing key, a null value and a None node all give None, so lookups can be chained without a
// test at every step.
py::object entry(py::handle node, const char *key) {
    if (!isMapping(node)) {
        if (node.is_none()) return py::none();
        py::object held = py::reinterpret_borrow<py::object>(node);
        // A node of another kind (a number, a text, a list) is looked into as a mapping
        // would be, so it fails with the interpreter's type error.
        if (!py::hasattr(held, "get")) return held[py::str(key)];
        return held.attr("get")(key);
    }
    PyObject *v = PyDict_GetItemString(node.ptr(), key);  // borrowed
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// Tests for the key itself, so unlike entry it tells a key with a null value from an absent one.
bool has(py::handle node, const char *key) {
    return py::reinterpret_borrow<py::object>(node).contains(key);
}

// Follows a reference inside the document. "#/components/schemas/Port" is split at the slashes,
// "#" is dropped, and the rest is walked key by key. The result is the node and the name `Port` in
// backquotes. A key that does not exist raises.
py::tuple getTreeRef(py::object yaml, py::object ref) {
    py::list parts = ref.attr("split")("/");
    parts.attr("pop")(0);
    py::object node = yaml;
    for (auto part : parts) node = node[part];
    py::object last = parts[py::int_(-1)];
    return py::make_tuple(node, py::str("`" + str(last) + "`"));
}

// Follows references until a node without "$ref" is reached. The name returned is that of the
// first reference: if A refers to B and B is the definition, the result is B's node with the name
// of A. The guard stops references that form a circle.
py::tuple getDef(py::object yaml, py::object adef) {
    DepthGuard guard;
    py::object ref = entry(adef, "$ref");
    if (!kx::truthy(ref)) return py::make_tuple(adef, py::str(""));
    py::tuple found = restCommands().attr("_getTreeRef")(yaml, ref);
    py::tuple resolved = restCommands().attr("_getDef")(yaml, found[0]);
    return py::make_tuple(resolved[0], found[1]);
}

// A missing or empty parameter list gives None, not an empty list. Each entry may be a reference
// and is replaced by its definition.
py::object getParameters(py::object yaml, py::object adef) {
    if (!kx::truthy(adef)) return py::none();
    py::list out;
    for (auto p : adef) out.append(py::tuple(restCommands().attr("_getDef")(yaml, p))[0]);
    return out;
}

// Describes only the first content type listed. A body or response that is present must have
// "content" with at least one type.
py::object getType(py::object yaml, py::object res) {
    if (!kx::truthy(res)) return py::none();
    py::object content = res[py::str("content")];
    py::object ctype = kx::listCopy(content)[0];
    return restCommands().attr("_getSchema")(yaml, content[ctype]);
}

// Works on a content entry, whose type description is under "schema", and on an array, where it is
// under "items". The last result tells whether the examples came from the plural "examples" or
// from a single "example".
py::tuple getSchema(py::object yaml, py::object tdef) {
    py::object description = entry(tdef, "description");
    const char *scname = entry(tdef, "type").equal(py::str("array")) ? "items" : "schema";
    py::object examples = entry(tdef, "examples");
    bool multiEx = kx::truthy(examples);
    if (!multiEx) examples = entry(tdef, "example");
    py::object cls = restCommands();
    py::object schema = py::tuple(cls.attr("_getDef")(yaml, tdef[py::str(scname)]))[0];
    // The annotation test comes first because `_getTypeName` indexes "type" and raises for a
    // schema that has none.
    py::object aType = kx::truthy(cls.attr("_isAnnot")(schema)) ? py::object(py::str("object"))
                                                                : py::object(cls.attr("_getTypeName")(schema));
    return py::make_tuple(aType, schema, description, examples, multiEx);
}

// A string limited to listed values gets its own type name, "enum_string", so that callers can
// tell it from free text.
py::object getTypeName(py::object adef) {
    py::object aType = adef[py::str("type")];
    if (aType.equal(py::str("string")) && kx::truthy(entry(adef, "enum"))) return py::str("enum_string");
    return aType;
}

bool isAnnot(py::object adef) {
    for (auto annot : restCommands().attr("_annots"))
        if (adef.contains(annot)) return true;
    return false;
}

namespace {

// The document of the connected master goes first; without one, the document of the base driver is
// used.
py::object getTree(py::object self) {
    py::object master = self.attr("_master");
    py::object own = master.attr("_tree");
    if (kx::truthy(own)) return own;
    return master.attr("baseDrv").attr("_tree");
}

// The user methods call this before they use the document. Here it does nothing.
void chkDlTree(py::object) {}

py::str getTreeInfo(py::object self) {
    self.attr("_chkDlTree")();
    py::object info = self.attr("_getTree")()[py::str("info")];
    // The title is taken only from a master's own document. The base driver's document gets the
    // general title, but its version is still shown.
    std::string title = kx::truthy(self.attr("_master").attr("_tree")) ? str(info[py::str("title")])
                                                                       : std::string("Generic IO-Link Master");
    return py::str(title + " REST API, Version " + str(info[py::str("version")]));
}

py::dict getTreeTags(py::object self) {
    self.attr("_chkDlTree")();
    py::dict out;
    for (auto tag : self.attr("_getTree")()[py::str("tags")]) out[tag[py::str("name")]] = tag[py::str("description")];
    return out;
}

py::list getTreeList(py::object self, py::object adr, py::object port, py::object masterNumber, py::object device) {
    self.attr("_chkDlTree")();
    // The address is completed by `_getHelpAdr` and then compared as plain text with the beginning
    // of each path. The comparison does not stop at slashes, so "/a/st" would find both
    // "/a/status" and "/a/start".
    std::string help = str(self.attr("_getHelpAdr")(adr, port, masterNumber, device));
    py::object paths = self.attr("_getTree")()[py::str("paths")];
    py::list out;
    for (auto path : paths)
        if (str(path).rfind(help, 0) == 0) out.append(path);
    if (out.size() == 0) throw py::value_error("Not found: " + help);
    return out;
}

// The operations of a path item that the listing and lookup know.
bool isOperation(py::handle key) {
    std::string k = str(key);
    return k == "get" || k == "post" || k == "delete";
}

// Returns five results: addresses, summaries, parameters, request bodies and answers. The lists
// run in parallel, so one index belongs to the same operation in each of them.
py::tuple rawGetTree(py::object self, py::object adr, py::object port, py::object masterNumber, py::object device,
                     py::object typeFilter, py::object tag, py::object mode, py::object descr) {
    py::object cls = restCommands();
    py::object help = self.attr("_getHelpAdr")(adr, port, masterNumber, device);
    py::tuple split = self.attr("_isAdrSpec")(help);
    std::string base = str(split[0]);
    py::object op = split[1];
    py::object yaml = self.attr("_getTree")();
    py::object paths = yaml[py::str("paths")];
    // Modes 0 and 1 give addresses without types. Modes below 2 take one operation per path and
    // return the plain path, while from 2 on every operation is returned as path plus operation. A
    // negative mode therefore gives one operation per path, with types.
    bool types = !(mode >= py::int_(0) && mode <= py::int_(1));
    bool firstOnly = mode < py::int_(2);
    bool opAddr = !firstOnly;
    bool withDescr = kx::truthy(descr), withFilter = kx::truthy(typeFilter), withTag = kx::truthy(tag);
    py::list addresses, params, reqs, answers, summaries;
    for (auto item : paths.attr("items")()) {
        py::object path = item[py::int_(0)], pitem = item[py::int_(1)];
        std::string p = str(path);
        py::list ops;
        // Without an operation the address is a prefix and may match many paths. With one, the
        // path must be equal and must offer that operation.
        if (op.is_none()) {
            if (p.rfind(base, 0) != 0) continue;
            // Only "get", "post" and "delete" are operations; other keys are skipped.
            for (auto key : pitem)
                if (isOperation(key)) ops.append(key);
        } else {
            if (p != base || !pitem.contains(op)) continue;
            ops.append(op);
        }
        // The cut comes before the filters, so tag and type are compared with the first operation
        // only.
        if (firstOnly && ops.size() > 1) ops = py::list(ops[py::slice(0, 1, 1)]);
        for (auto o : ops) {
            py::object opObj = pitem[o];
            if (withTag && !opObj[py::str("tags")].contains(tag)) continue;
            py::str opAdr(p + "/" + str(o));
            py::object summary = py::none(), description = py::none(), par = py::none(), rq = py::none(),
                       ans = py::none();
            // Resolving references takes many lookups, so it is done only when the filter, the
            // types or the descriptions need the result.
            if (withFilter || types || withDescr) {
                py::tuple info = cls.attr("_getTreeInfo")(yaml, paths, opAdr, false);
                summary = info[0];
                description = info[1];
                par = info[2];
                rq = info[3];
                ans = info[4];
            }
            // The first element of an answer is its type name from `_getSchema`. An operation
            // without a described answer never passes a type filter.
            if (withFilter && (!kx::truthy(ans) || !py::object(ans[py::int_(0)]).equal(typeFilter))) continue;
            // Nothing is appended before all filters have passed, which keeps the lists the same
            // length.
            if (withDescr) summaries.append(py::make_tuple(summary, description));
            addresses.append(opAddr ? py::object(opAdr) : path);
            if (types) {
                params.append(par);
                reqs.append(rq);
                answers.append(ans);
            }
        }
    }
    py::object none = py::none();
    // A list that was not asked for is None, so callers can tell it from an empty result.
    return py::make_tuple(addresses, withDescr ? py::object(summaries) : none, types ? py::object(params) : none,
                          types ? py::object(reqs) : none, types ? py::object(answers) : none);
}

// The argument tree is the mapping of paths, while yaml is the whole document, needed to follow
// references. `_rawGetTree` passes an address that ends in the operation, as in "/a/status/get".
py::tuple getTreeInfoStatic(py::object yaml, py::object tree, py::object adr, py::object /*raiseException*/) {
    py::object cls = restCommands();
    py::tuple split = cls.attr("_isAdrSpec")(adr);
    py::object pitem = tree[split[0]];
    py::list ops;
    if (!split[1].is_none())
        ops.append(split[1]);
    else
        for (auto key : pitem) ops.append(key);
    py::object summary = py::none(), description = py::none(), params = py::none(), rq = py::none(), ans = py::none();
    for (auto o : ops) {
        py::object opObj = pitem[o];
        summary = entry(opObj, "summary");
        description = entry(opObj, "description");
        params = cls.attr("_getParameters")(yaml, entry(opObj, "parameters"));
        rq = cls.attr("_getType")(yaml, entry(opObj, "requestBody"));
        // Only the answer for "200" is described. If there are no responses or no such entry, the
        // result is None.
        ans = has(opObj, "responses") ? py::object(cls.attr("_getType")(yaml, entry(opObj[py::str("responses")], "200")))
                                      : py::object(py::none());
    }
    return py::make_tuple(summary, description, params, rq, ans);
}

}  // namespace

void addTreeUserOps(kx::ClassStatement &cls) {
    cls.method("getTreeInfo", &getTreeInfo,
               "Get REST API information and version (string)\n\n"
               "Example:\n    Generic IO-Link Master REST API, Version 1.0.0");
    cls.method("getTree", &getTreeList,
               "Get REST parameter/command tree\n\n"
               "Args:\n    adr (str): address the paths begin with\n    port (bool): port tree\n"
               "    masterNumber (bool): master tree\n    device (bool): device tree\n\n"
               "Returns:\n    list of addresses\n\nRaises:\n    ValueError: not found\n\n"
               "Examples:\n    getTree() -> ['/gateway/identification', '/gateway/capabilities', ...]\n"
               "    getTree('masters') -> ['/masters', '/masters/{masterNumber}/capabilities', ...]\n"
               "    getTree(port=True) -> ['/masters/{masterNumber}/ports/{portNumber}/capabilities', "
               "'/masters/{masterNumber}/ports/{portNumber}/status', ...]\n"
               "    getTree('status', port=True) -> ['/masters/{masterNumber}/ports/{portNumber}/status']\n"
               "    getTree(device=True) -> ['/devices/{deviceAlias}/capabilities', ...]",
               "adr"_a = "", "port"_a = false, "masterNumber"_a = false, "device"_a = false);
    cls.method("getTreeTags", &getTreeTags,
               "Get REST API tags\n\nReturns:\n    dict of tag name, description\n\n"
               "Example:\n    {'gateway': 'Access to parameters of the JSON gateway', ...}");
}

// `_getTree` returns the document itself, whereas the user method getTree returns a list of paths.
void addTreeInternalOps(kx::ClassStatement &cls) {
    cls.method("_getTree", &getTree);
    cls.method("_chkDlTree", &chkDlTree);
    cls.method("_rawGetTree", &rawGetTree, "adr"_a, "port"_a, "masterNumber"_a, "device"_a, "typeFilter"_a, "tag"_a,
               "mode"_a, "descr"_a);
}

void addTreeStaticOps(kx::ClassStatement &cls) {
    // The functions above look these names up through restCommands(), so renaming one here breaks
    // its callers. `_getTreeInfo` describes one address and is not the user method getTreeInfo,
    // which returns title and version.
    cls.staticmethod("_getTreeInfo", &getTreeInfoStatic, "yaml"_a, "tree"_a, "adr"_a, "raiseException"_a = true);
    cls.staticmethod("_getType", &getType, "yaml"_a, "res"_a);
    cls.staticmethod("_getSchema", &getSchema, "yaml"_a, "tdef"_a);
    cls.staticmethod("_getTypeName", &getTypeName, "adef"_a);
    cls.staticmethod("_isAnnot", &isAnnot, "adef"_a);
    cls.staticmethod("_getParameters", &getParameters, "yaml"_a, "adef"_a);
    cls.staticmethod("_getDef", &getDef, "yaml"_a, "adef"_a);
    cls.staticmethod("_getTreeRef", &getTreeRef, "yaml"_a, "ref"_a);
}

}  // namespace corvane::rest
