// Stream preparation: column names, plot data names, stream table and stream file.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_data.hpp"

#include <string>

using namespace pybind11::literals;

namespace corvanebase::stream {
namespace {

// "<name> (<type>)"
py::str column(py::handle name, py::handle type) { return py::str(kx::toStr(name) + " (" + kx::toStr(type) + ")"); }

// The data names a plot may draw: the keys of the sample data that the sampling hands
// to plot and callback ("index", "time", and "value" or the record's item names).
py::list plotNames(py::list valueColumns, py::object pdef) {
    py::list names;
    names.append(py::str("index"));
    names.append(py::str("time"));
    // Without a device description there is exactly one column, so pdef, which is None then, is
    // not subscripted below.
    if (py::len(valueColumns) == 1) {
        names.append(py::str("value"));
    } else {
        for (py::handle key : pdef["record"]) names.append(py::str(key));
    }
    return names;
}

void checkPlotNames(py::object plot, py::list valid) {
    for (py::handle entry : plot) {
        // Items 1 and 2 of a plot entry name its x and y data; item 0 is the line and an optional
        // item 3 the point limit. A None name stands for a running sample number and needs no
        // check.
        py::object names = entry[py::slice(1, 3, 1)];
        for (py::handle name : names) {
            if (name.is_none()) continue;
            if (!valid.contains(name)) throw py::value_error("Invalid data name: '" + kx::toStr(name) + "'");
        }
    }
}

void preparePdStream(py::object self, py::object filename, py::object iodd, py::object format, py::object append,
                     py::object plot) {
    // Must come before closeFile, which would otherwise take the file away from a running stream.
    if (truthy(self.attr("_pdTimer"))) kx::raiseTarvosk("VelmiraException", "Process data streaming already running");
    // No stream runs: a file left open by an earlier stream belongs to no one.
    closeFile(self);

    py::list valueColumns;
    py::object pdef = py::none();
    if (truthy(iodd)) {
        py::object selection = iodd.attr("getProcessDataSelection")();
        pdef = iodd.attr("_getProcessDataInfoEx")(selection, "in");
        if (!truthy(pdef)) kx::raiseTarvosk("VelmiraException", "No process data in definition available");
        // A record gets one column per item, so an item Temp of type IntegerT becomes "Temp
        // (IntegerT)"; other types get a single column.
        if (kx::toStr(pdef["type"]) == "RecordT") {
            for (py::handle item : pdef["record"].attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                valueColumns.append(column(kv[0], kv[1]["type"]));
            }
        } else {
            valueColumns.append(column(pdef["name"], pdef["type"]));
        }
    } else {
        valueColumns.append(py::str("PD (hex)"));
    }
    // Checked before the file is opened: mode "w" empties an existing file, so a wrong plot name
    // must be refused while the old content is still there.
    if (truthy(plot)) checkPlotNames(plot, plotNames(valueColumns, pdef));

    py::list columns;
    // The time comes first because the sampling builds each row as time stamp, then values.
    columns.append(py::str("time"));
    for (py::handle c : valueColumns) columns.append(c);
    py::object table = kx::tarvosk().attr("ProcessDataStreamTable")(columns);
    self.attr("_pdTable") = table;

    if (truthy(filename)) {
        bool appending = truthy(append);
        // The empty newline setting leaves line ends to the csv writer, which writes its own;
        // translation on Windows would double the carriage return.
        py::object file = py::module_::import("builtins")
                              .attr("open")(filename, appending ? "a" : "w", "encoding"_a = "utf-8", "newline"_a = "");
        // Stored before the writer is made, so closeFile can still reach the file if a later step
        // raises.
        self.attr("_pdFile") = file;
        py::object writer = py::module_::import("csv").attr("writer")(file, "dialect"_a = "excel-tab");
        self.attr("_pdWriter") = writer;
        // Append mode writes no header, so new rows follow the existing ones directly.
        if (!appending) writer.attr("writerow")(table.attr("field_names"));
    }
    self.attr("_pdTimeFormat") = format;
}

}  // namespace

void addPrepareOps(kx::ClassStatement &cls) {
    cls.method("_preparePdStream", &preparePdStream, "Prepare PD stream.", "filename"_a, "iodd"_a, "format"_a,
               "append"_a = false, "plot"_a = py::none());
}

}  // namespace corvanebase::stream
