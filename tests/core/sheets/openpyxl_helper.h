#pragma once
// Runs python3-openpyxl as an independent reader and writer of the workbooks we produce.
#include "fakes/test_support.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sheets/xlsx.h"
#include "core/util/process.h"

namespace calderix::testing {

// Prelude of every script: `text(v)` turns a cell value into the text our reader gives.
inline const char* OPENPYXL_PRELUDE = R"PY(
import datetime, hashlib, json, sys, warnings, zipfile
warnings.simplefilter("ignore")
import openpyxl
def text(v):
    if v is None: return ""
    if isinstance(v, bool): return str(v)
    if isinstance(v, float):
        return str(int(v)) if v.is_integer() and abs(v) < 1e16 else repr(v)
    return str(v)
def rows_of(ws):
    out = []
    for row in ws.iter_rows():
        cells = [text(c.value) for c in row]
        while cells and cells[-1] == "": cells.pop()
        out.append(cells)
    while out and not out[-1]: out.pop()
    return out
def entries(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: hashlib.sha256(z.read(i.filename)).hexdigest() for i in z.infolist()}
)PY";

// Runs the prelude plus `body` with `args` as sys.argv[1:], and parses what it prints as JSON.
inline nlohmann::ordered_json run_openpyxl(const std::string& body, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", std::string(OPENPYXL_PRELUDE) + body};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run("/usr/bin/python3", argv);
  EXPECT_TRUE(r.ok()) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

// A sheet's rows from row 1 to its last, each from column A to its last value.
inline std::vector<std::vector<std::string>> dense(const sheets::xlsx::Sheet& sheet) {
  std::vector<std::vector<std::string>> rows(sheet.last_row());
  for (const auto& r : sheet.rows) rows[r.number - 1] = r.texts();
  return rows;
}

// Our rows with trailing empty cells dropped, as rows_of() gives openpyxl's.
inline nlohmann::ordered_json trimmed(const std::vector<std::vector<std::string>>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (auto cells : rows) {
    while (!cells.empty() && cells.back().empty()) cells.pop_back();
    out.push_back(cells);
  }
  return out;
}
inline nlohmann::ordered_json trimmed(const sheets::xlsx::Sheet& sheet) { return trimmed(dense(sheet)); }

inline std::filesystem::path source_path(const std::string& rel) {
  return calderix::testing::source_dir() / rel;
}

}  // namespace calderix::testing
