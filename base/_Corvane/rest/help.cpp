// The REST help text: type lines, properties, combined schemas and examples, and the
// helpTree command that prints the address listing at three levels of detail.
#include "_Corvane/rest/tree.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

std::string spaces(py::object n) { return std::string(std::max(0, kx::toInt<int>(kx::pyInt(n))), ' '); }

bool isFalse(py::handle v) { return py::isinstance<py::bool_>(v) && !kx::truthy(v); }

py::str simpleInfo(py::object ind, py::object name, py::object aType, py::object req, py::object allOf,
                   py::object vals, py::object adef) {
    std::string ret = str(ind);
    if (kx::truthy(name)) ret += str(name) + ": ";
    if (kx::truthy(aType)) ret += str(aType);
    if (kx::truthy(req) && !isFalse(allOf) && !req.contains(name)) ret += " *";
    ret += "\n";
    if (kx::truthy(vals)) {
        std::string vind = str(ind) + "  ";
        if (kx::truthy(aType.attr("startswith")("enum"))) {
            vind += "- ";
            py::object enums = adef[py::str("enum")];
            py::object dflt = entry(adef, "default");
            bool marked = false;
            for (auto v : enums) {
                std::string line = vind + str(v);
                if (!marked && kx::truthy(dflt) && py::reinterpret_borrow<py::object>(v).equal(dflt)) {
                    line += " (default)";
                    marked = true;
                }
                ret += line + "\n";
            }
            if (py::len(enums) == 0) ret += vind + "\n";
        } else if (aType.equal(py::str("number")) || aType.equal(py::str("integer"))) {
            py::object amin = adef.attr("get")("minimum"), amax = adef.attr("get")("maximum");
            if (!amin.is_none() || !amax.is_none()) {
                ret += vind;
                if (!amin.is_none()) ret += "min: " + str(amin);
                if (!amin.is_none() && !amax.is_none()) ret += ", ";
                if (!amax.is_none()) ret += "max: " + str(amax);
                ret += "\n";
            }
        }
    }
    return py::str(ret);
}

py::str exampInfo(py::object ind, py::object examples, py::object multiEx) {
    py::object pformat = moduleAttr("pprint").attr("pformat");
    py::object indentText = moduleAttr("textwrap").attr("indent");
    bool multi = kx::truthy(multiEx);
    std::string ret = str(ind) + "*Example" + (multi ? "s" : "") + "*:\n";
    std::string eind = str(ind) + "  ";
    if (multi) {
        for (auto kv : examples.attr("items")()) {
            ret += eind + "* " + str(kv[py::int_(0)]) + ":\n";
            ret += str(indentText(pformat(kv[py::int_(1)], 2, "sort_dicts"_a = false), eind + "  ")) + "\n";
        }
    } else {
        ret += str(indentText(pformat(examples, 2, "sort_dicts"_a = false), eind)) + "\n";
    }
    return py::str(ret);
}

py::str typeInfo(py::object yaml, py::object name, py::object tinfo, py::object addExample, py::object descr,
                 py::object vals, py::object indent, py::object allOf, py::object treq) {
    DepthGuard guard;
    py::object cls = restCommands();
    py::tuple t = kx::unpack(tinfo, 5);
    py::object aType = t[0], schema = t[1], description = t[2], examples = t[3], multiEx = t[4];
    if (!kx::truthy(schema)) return py::str("");
    int n = kx::toInt<int>(kx::pyInt(indent));
    std::string ret;
    int m = n;
    if (!kx::truthy(allOf) && kx::truthy(aType)) {
        ret = str(cls.attr("_getSimpleInfo")(py::str(std::string(n, ' ')), name, aType, treq, allOf, vals, schema));
        allOf = py::none();
        m = n + 2;
    }
    std::string ind(n + 2, ' ');
    bool addEx = kx::truthy(addExample), hasExamples = kx::truthy(examples);
    if (kx::truthy(descr) && kx::truthy(description)) ret += ind + "# " + str(description) + "\n";
    if (aType.equal(py::str("object")) || !allOf.is_none()) {
        py::object req = entry(schema, "required"), props = entry(schema, "properties");
        bool flag = addEx && !hasExamples;
        if (kx::truthy(props)) {
            for (auto kv : props.attr("items")())
                ret += str(cls.attr("_getPropInfo")(yaml, kv[py::int_(0)], kv[py::int_(1)], req, flag, descr, vals, m,
                                                    allOf));
        } else {
            ret += str(cls.attr("_getPropInfo")(yaml, "", schema, req, flag, descr, vals, m));
        }
        py::object example = entry(schema, "example");
        if (addEx && kx::truthy(example) && !hasExamples) ret += str(cls.attr("_getExampInfo")(ind, example, false));
    } else if (aType.equal(py::str("array"))) {
        py::object item = cls.attr("_getSchema")(yaml, schema);
        py::object example = entry(schema, "example");
        bool flag = addEx && !hasExamples && !kx::truthy(example);
        ret += str(cls.attr("_getTypeInfo")(yaml, "", item, flag, descr, vals, n + 2));
        if (addEx && kx::truthy(example) && !hasExamples) ret += str(cls.attr("_getExampInfo")(ind, example, false));
    }
    if (addEx && hasExamples) ret += str(cls.attr("_getExampInfo")(ind, examples, multiEx));
    return py::str(ret);
}

py::str propInfo(py::object yaml, py::object pname, py::object pdef, py::object req, py::object addExample,
                 py::object descr, py::object vals, py::object indent, py::object isAllOf) {
    DepthGuard guard;
    py::object cls = restCommands();
    std::string ret;
    py::tuple d = cls.attr("_getDef")(yaml, pdef);
    pdef = d[0];
    py::object refName = d[1];
    if (!kx::truthy(isAllOf) && !kx::truthy(pname) && kx::truthy(refName)) pname = refName;
    const std::string ind0 = "  ";
    int n = kx::toInt<int>(kx::pyInt(indent));
    std::string ind(std::max(0, n), ' ');
    if (kx::truthy(cls.attr("_isAnnot")(pdef))) {
        n += 2;
        std::string aind = ind;
        if (kx::truthy(pname)) {
            ret += str(cls.attr("_getSimpleInfo")(ind, pname, "object", req, isAllOf));
            aind = ind + ind0;
            n += 2;
        }
        for (auto annotH : cls.attr("_annots")) {
            py::object annot = py::reinterpret_borrow<py::object>(annotH);
            if (!pdef.contains(annot)) continue;
            bool allOf = annot.equal(py::str("allOf"));
            if (!allOf) ret += aind + str(annot) + ":\n";
            int dind = allOf ? -2 : 0;
            for (auto member : pdef[annot]) {
                py::tuple md = cls.attr("_getDef")(yaml, member);
                py::object andef = md[0], mref = md[1];
                if (kx::truthy(cls.attr("_isAnnot")(andef))) {
                    ret += str(cls.attr("_getPropInfo")(yaml, "", andef, req, addExample, descr, vals, n + dind, allOf));
                    continue;
                }
                py::object antype = cls.attr("_getTypeName")(andef);
                py::object anreq = entry(andef, "required"), anprop = entry(andef, "properties");
                bool keepType = kx::truthy(mref) || (antype.equal(py::str("object")) && kx::truthy(anreq) &&
                                                     kx::truthy(anprop) && py::len(anreq) != py::len(anprop));
                if (!keepType) antype = py::none();
                py::object none = py::none();
                ret += str(cls.attr("_getTypeInfo")(yaml, mref, py::make_tuple(antype, andef, none, none, none),
                                                    addExample, descr, vals, n + dind, allOf));
            }
        }
    } else {
        py::object ptype = cls.attr("_getTypeName")(pdef);
        if ((ptype.equal(py::str("object")) && kx::truthy(entry(pdef, "properties"))) ||
            (ptype.equal(py::str("array")) && kx::truthy(entry(pdef, "items")))) {
            py::object none = py::none();
            return cls.attr("_getTypeInfo")(yaml, pname, py::make_tuple(ptype, pdef, none, none, none), addExample,
                                            descr, vals, indent, isAllOf, req);
        }
        ret += str(cls.attr("_getSimpleInfo")(ind, pname, ptype, req, isAllOf, vals, pdef));
    }
    py::object pdescr = entry(pdef, "description");
    if (kx::truthy(descr) && kx::truthy(pdescr)) ret += ind + ind0 + "# " + str(pdescr) + "\n";
    return py::str(ret);
}

std::string stripped(py::handle text) { return str(py::reinterpret_borrow<py::object>(text).attr("strip")()); }

py::object helpTree(py::object self, py::object adr, py::object port, py::object masterNumber, py::object device,
                    py::object typeFilter, py::object tag, py::object doPrint) {
    py::object cls = restCommands();
    self.attr("_chkDlTree")();
    std::string a = str(adr);
    bool descr = false, vals = false;
    int mode = 0;
    if (!a.empty() && a.back() == '#') {
        descr = true;
        a.pop_back();
    }
    while (!a.empty() && a.back() == '?') {
        ++mode;
        a.pop_back();
    }
    if (!a.empty() && a.back() == '=') {
        vals = true;
        a.pop_back();
        mode = 3;
    }
    if (mode == 0) mode = 1;
    py::object tree = self.attr("_getTree")();
    std::string text;
    if (a.empty() && mode > 1) {
        text += "# REST API Version: " + str(tree[py::str("info")][py::str("version")]) + "\n";
        text += "# * = optional\n# tags:\n";
        for (auto t : tree[py::str("tags")])
            text += "#   " + str(t[py::str("name")]) + ": " + str(t[py::str("description")]) + "\n";
    }
    py::tuple listing = kx::unpack(
        self.attr("_rawGetTree")(py::str(a), port, masterNumber, device, typeFilter, tag, mode, descr), 5);
    py::list adrs = kx::listCopy(listing[0]);
    py::object summaries = listing[1], params = listing[2], reqs = listing[3], rets = listing[4];
    if (mode == 1) {
        for (size_t i = 0; i < adrs.size(); ++i) {
            if (!descr) {
                if (i) text += "\n";
                text += str(adrs[i]);
                continue;
            }
            py::object pair = summaries[py::int_(i)];
            text += str(adrs[i]);
            if (kx::truthy(pair[py::int_(0)])) text += " # " + str(pair[py::int_(0)]);
            text += "\n";
            if (kx::truthy(pair[py::int_(1)])) text += "  # " + str(pair[py::int_(1)]) + "\n";
        }
    } else {
        bool addExamples = mode >= 3 && adrs.size() == 1;
        for (size_t i = 0; i < adrs.size(); ++i) {
            py::object idx = py::int_(i), none = py::none();
            py::object summ = descr ? py::object(summaries[idx]) : none;
            py::object parami = kx::truthy(params) ? py::object(params[idx]) : none;
            py::object reqp = kx::truthy(reqs) ? py::object(reqs[idx]) : none;
            py::object retp = kx::truthy(rets) ? py::object(rets[idx]) : none;
            std::string descrLines;
            if (descr) {
                for (int k = 0; k < 2; ++k)
                    if (kx::truthy(summ[py::int_(k)])) descrLines += "  # " + stripped(summ[py::int_(k)]) + "\n";
            }
            if (mode == 2) {
                std::vector<std::string> entries;
                if (kx::truthy(parami))
                    for (auto p : parami) {
                        if (py::object(p[py::str("in")]).equal(py::str("path"))) continue;
                        py::tuple sch = cls.attr("_getSchema")(tree, p);
                        entries.push_back(str(p[py::str("name")]) + ": " + str(sch[0]));
                    }
                text += str(adrs[i]);
                bool paren = kx::truthy(reqp) || !entries.empty();
                if (paren) text += "(";
                if (kx::truthy(reqp)) text += str(reqp[py::int_(0)]);
                if (kx::truthy(reqp) && !entries.empty()) text += ", ";
                for (size_t k = 0; k < entries.size(); ++k) text += (k ? ", " : "") + entries[k];
                if (paren) text += ")";
                if (kx::truthy(retp)) text += ": " + str(retp[py::int_(0)]);
                text += "\n" + descrLines;
            } else {
                text += str(adrs[i]) + "\n" + descrLines;
                if (kx::truthy(parami)) {
                    text += "  Parameters:\n";
                    for (auto p : parami)
                        text += str(cls.attr("_getTypeInfo")(tree, p[py::str("name")], cls.attr("_getSchema")(tree, p),
                                                            addExamples, descr, vals, 4));
                }
                if (kx::truthy(reqp)) text += str(cls.attr("_getTypeInfo")(tree, "Arguments", reqp, addExamples, descr, vals));
                if (kx::truthy(retp)) text += str(cls.attr("_getTypeInfo")(tree, "Returns", retp, addExamples, descr, vals));
            }
        }
        if (!text.empty()) text.pop_back();
    }
    if (text.empty()) text = "Error: Address \"" + a + "\" not found";
    if (kx::truthy(doPrint)) {
        py::print(py::str(text));
        return py::none();
    }
    return py::str(text);
}

const char *kHelpTreeDoc =
    "Help for REST parameters/commands tree access\n\n"
    "Supported REST API Versions: 1.0.0\n\n"
    "Args:\n"
    "    adr (str): address, with suffixes read from the end:\n"
    "        '#'   add summaries and descriptions\n"
    "        '?'   list of addresses (level 1), '??' signatures (level 2), '???' details (level 3)\n"
    "        '='   details with value ranges (level 3)\n"
    "    port (bool): port help (/masters/{masterNumber}/ports/{portNumber}/...)\n"
    "    masterNumber (bool): master help (/masters/{masterNumber}/...)\n"
    "    device (bool): device help (/devices/{deviceAlias}/...)\n"
    "    typeFilter (str): only addresses of this type (object, array, string, enum_string, integer,\n"
    "        number, boolean)\n"
    "    tag (str): only addresses of this tag\n"
    "    doPrint (bool): print the text (True) or return it (False)\n\n"
    "Examples:\n"
    "    helpTree()\n    helpTree(\"??\")\n    helpTree(typeFilter=\"array\")\n"
    "    helpTree(\"/gateway/identification??\")\n    helpTree(port=True)\n"
    "    helpTree(\"capabilities\", port=True)";

}  // namespace

void addHelpOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("helpTree", &helpTree, kHelpTreeDoc, "adr"_a = "", "port"_a = false, "masterNumber"_a = false,
               "device"_a = false, "typeFilter"_a = none, "tag"_a = none, "doPrint"_a = true);
}

void addHelpStaticOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.staticmethod("_getTypeInfo", &typeInfo, "yaml"_a, "name"_a, "tinfo"_a, "addExample"_a, "descr"_a, "vals"_a,
                     "indent"_a = 2, "allOf"_a = none, "treq"_a = none);
    cls.staticmethod("_getExampInfo", &exampInfo, "ind"_a, "examples"_a, "multiEx"_a = true);
    cls.staticmethod("_getPropInfo", &propInfo, "yaml"_a, "pname"_a, "pdef"_a, "req"_a, "addExample"_a, "descr"_a,
                     "vals"_a, "indent"_a, "isAllOf"_a = none);
    cls.staticmethod("_getSimpleInfo", &simpleInfo, "ind"_a, "name"_a, "aType"_a, "req"_a, "allOf"_a,
                     "vals"_a = false, "adef"_a = none);
}

}  // namespace corvane::rest
