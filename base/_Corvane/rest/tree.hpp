#pragma once
// OpenAPI document access and schema resolution shared by tree.cpp and help.cpp.
#include "_Corvane/rest/rest.hpp"

namespace corvane::rest {

// Bounds the nesting of reference chains and of the help text recursion: a cyclic
// document ends in RecursionError instead of exhausting the stack.
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

// `node.get(key)` for a mapping; None for a missing key or the empty value.
py::object entry(py::handle node, const char *key);
bool has(py::handle node, const char *key);

py::tuple getDef(py::object yaml, py::object adef);
py::object getParameters(py::object yaml, py::object adef);
py::object getType(py::object yaml, py::object res);
py::tuple getSchema(py::object yaml, py::object tdef);
py::object getTypeName(py::object adef);
bool isAnnot(py::object adef);
py::tuple getTreeRef(py::object yaml, py::object ref);

void addTreeUserOps(kx::ClassStatement &cls);     // getTreeInfo, getTree, getTreeTags
void addTreeInternalOps(kx::ClassStatement &cls); // _getTree, _chkDlTree, _rawGetTree
void addHelpOps(kx::ClassStatement &cls);         // helpTree
void addHelpStaticOps(kx::ClassStatement &cls);   // _getTypeInfo .. _getSimpleInfo
void addTreeStaticOps(kx::ClassStatement &cls);   // _getTreeInfo .. _getTreeRef

}  // namespace corvane::rest
