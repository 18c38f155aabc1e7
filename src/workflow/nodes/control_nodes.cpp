/*
 * Turns the inputs and settings of seven small workflow nodes into outputs: splitting a list,
 * generating integers, pausing, branching, calculating and comparing. Each execute returns an
 * object keyed by output port names, and control_node_types at the end declares those ports, the
 * settings and their defaults, so the literals on both sides have to agree. The nodes share no
 * state; IfNode alone keeps something between calls, the name of the branch it did not take. Bad
 * values are handled per node: RangeNode returns an empty range, MathNode returns a failed result,
 * and CompareNode falls back to text or to "False".
 */
#include "workflow/nodes/control_nodes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using P = PortType;

// The input's value when the port has an entry with a value.
const Json* present(const Json& inputs, const char* name) {
  // A port that is absent and a port that holds null count as the same; an empty text, 0 or false
  // is still a value and blocks the fallback to a setting. The pointer refers into inputs, so it
  // is good only as long as inputs lives.
  auto it = inputs.find(name);
  if (it == inputs.end() || it->is_null()) return nullptr;
  return &*it;
}

// Item lists come from upstream data: nesting is bounded like every other outside JSON.
std::optional<Json> parse_json(const std::string& text) {
  auto r = json_limits::parse(text);
  // The value is a member of a local, which a plain return would copy; the explicit move avoids
  // duplicating a large document.
  return std::move(r.value);
}

// Seconds as the sleeper takes them; absurd values are held to a bound the clock can carry.
std::chrono::nanoseconds seconds_to_duration(double s) {
  // Written as a negated comparison so that NaN also ends here; s <= 0 would be false for NaN and
  // let it reach the cast.
  if (!(s > 0)) return std::chrono::nanoseconds::zero();
  constexpr double kMax = 1e9;  // about 31 years
  // The bound of 1e9 seconds is 1e18 nanoseconds, which fits a 64-bit count (about 9.22e18).
  // Infinity is held to it too, while 0.5 passes through as 500,000,000 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s < kMax ? s : kMax));
}

// int(value) for a setting: a fractional number is cut toward zero; a text must spell a
// whole number.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    // trunc cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity survive trunc and
    // are refused next, and the 9.2e18 limit lies just under the long long maximum, because
    // casting a double outside that range is undefined.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) return py::py_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// ---- loop --------------------------------------------------------------------------------

Json LoopNode::get_all_items(const Json& inputs, NodeContext& ctx) const {
  // An array is handed back unchanged whatever split_mode says, so its blank or null elements stay
  // in. Everything below deals with values that first have to be read as text.
  auto given = inputs.find("items");
  if (given == inputs.end()) return Json::array();
  if (given->is_array()) return *given;
  std::string text = given->is_string() ? text::strip(given->get_ref<const std::string&>()) : text::strip(text_of(*given));
  Json out = Json::array();
  if (text.empty()) return out;
  std::string mode = text_of(setting("split_mode"));
  // Pieces are stripped and blank ones dropped, so "a, ,b" split by comma gives two items, and a
  // text of nothing but commas gives an empty list.
  auto trimmed_nonempty = [](const std::vector<std::string>& parts) {
    Json list = Json::array();
    for (const auto& p : parts) {
      auto t = text::strip(p);
      if (!t.empty()) list.push_back(t);
    }
    return list;
  };
  if (mode == "Split by Newline") return trimmed_nonempty(split_line_breaks(text));
  if (mode == "Split by Comma") return trimmed_nonempty(text::split(text, ","));
  // A document that is not an array becomes a single item, so {"x":1} loops once. Text that does
  // not parse is logged by its first 50 characters and then passed on whole as one item, so the
  // loop still runs.
  if (mode == "Parse JSON") {
    if (auto v = parse_json(text)) {
      // Moved, not copied: a long list would otherwise be held twice.
      if (v->is_array()) return std::move(*v);
      out.push_back(std::move(*v));
      return out;
    }
    ctx.log("[LoopNode] Failed to parse JSON: " + text::left(text, 50) + "...");
    out.push_back(text);
    return out;
  }
  if (mode == "Auto") {
    // The bracket test avoids parsing ordinary text. Something like "[a] and [b]" passes it but is
    // not JSON; unlike in Parse JSON mode, that is not logged and the text goes on to the line
    // split.
    if (text.starts_with('[') && text.ends_with(']')) {
      if (auto v = parse_json(text); v && v->is_array()) return std::move(*v);
    }
    // Auto splits at line breaks but never at commas: "a, b" stays one item, while "a" and "b" on
    // separate lines become two.
    if (text.find('\n') != std::string::npos) {
      Json lines = trimmed_nonempty(split_line_breaks(text));
      if (lines.size() > 1) return lines;
    }
  }
  // Single Item has no branch of its own: it ends here like an unknown mode or an Auto text that
  // did not split, with the whole stripped text as one item.
  out.push_back(text);
  return out;
}

// Reports the first item only; the full list comes from get_all_items, which this calls to get the
// total. Index and total are texts because their ports are declared as Text, and an empty list
// gives "" and "0" instead of indexing items[0].
Json LoopNode::execute(const Json& inputs, NodeContext& ctx) {
  Json items = get_all_items(inputs, ctx);
  if (items.empty()) return {{"current_item", ""}, {"index", "0"}, {"total", "0"}};
  return {{"current_item", item_text(items[0])}, {"index", "0"}, {"total", std::to_string(items.size())}};
}

// ---- range -------------------------------------------------------------------------------

Json RangeNode::execute(const Json&, NodeContext& ctx) {
  Json empty = {{"range_list", Json::array()}, {"count", "0"}};
  auto start = whole_number(setting("start"));
  auto end = whole_number(setting("end"));
  auto step = whole_number(setting("step"));
  if (!start || !end || !step) return empty;
  // The arithmetic is done in 128 bits because end minus start can exceed long long when the two
  // lie near opposite limits. A step of 0 is taken as 1, which also keeps the divisions below from
  // dividing by zero.
  __int128 s = *start, e = *end, st = *step == 0 ? 1 : *step;
  __int128 n = 0;
  // Division rounded up, as the end is exclusive: 0 to 10 by 3 gives (10 + 2) / 3 = 4 numbers, 0,
  // 3, 6, 9. Downward, 10 to 0 by -4 gives 13 / 4 = 3 numbers, 10, 6, 2. A step pointing away from
  // the end leaves n at 0.
  if (st > 0 && e > s) n = (e - s + st - 1) / st;
  if (st < 0 && e < s) n = (s - e + (-st) - 1) / (-st);
  // Checked on the computed count, before any list is built; exactly kMaxRangeItems numbers are
  // still allowed.
  if (n > static_cast<__int128>(kMaxRangeItems)) {
    ctx.log(fmt::format("[RangeNode] Range too large: more than {} numbers", kMaxRangeItems));
    return empty;
  }
  Json list = Json::array();
  // Every value lies between start and end, both of which came from long long, so the cast back
  // loses nothing.
  for (__int128 k = 0; k < n; ++k) list.push_back(static_cast<long long>(s + k * st));
  return {{"range_list", std::move(list)}, {"count", std::to_string(static_cast<long long>(n))}};
}

// ---- wait and sleep ----------------------------------------------------------------------

Json WaitNode::execute(const Json& inputs, NodeContext& ctx) {
  double duration = require_number(setting("duration"));
  // The log shows the configured number, while seconds_to_duration may change the actual pause: -3
  // is logged as set but waits zero.
  ctx.log("[WaitNode] Sleeping for " + py::py_repr_float(duration) + " seconds...");
  ctx.sleep_for(seconds_to_duration(duration));
  // contains has to come first, since indexing a const object cannot create a missing key. An
  // unconnected input gives null here, where SleepNode gives an empty text.
  return {{"output", inputs.contains("input") ? inputs["input"] : Json(nullptr)}};
}

Json SleepNode::execute(const Json& inputs, NodeContext& ctx) {
  double delay = require_number(setting("delay_seconds"));
  std::string message = text_of(setting("message"));
  // The value is taken over without conversion, so a number or list leaves the node as it came
  // even though the ports are declared as Text.
  Json value = inputs.contains("input") ? inputs["input"] : Json("");
  ctx.log("[Sleep] " + message + " (" + py::py_repr_float(delay) + "s)");
  ctx.sleep_for(seconds_to_duration(delay));
  ctx.log("[Sleep] Done waiting");
  return {{"output", value}};
}

// ---- if ----------------------------------------------------------------------------------

[[gnu::hot]]
Json IfNode::execute(const Json& inputs, NodeContext&) {
  // A missing condition becomes "False" and a null one "None"; neither is among the four accepted
  // words, so both take the false path. Case is ignored, but any other text, "2" or "ok" for
  // instance, counts as false.
  Json condition = inputs.contains("condition") ? inputs["condition"] : Json("False");
  Json data = present(inputs, "data") ? inputs["data"] : setting("data_value");
  std::string c = text::lower(condition.is_null() ? std::string("None") : text_of(condition));
  bool holds = c == "true" || c == "1" || c == "yes" || c == "on";
  Json out = Json::object();
  out["true_path"] = holds ? data : Json(nullptr);
  out["false_path"] = holds ? Json(nullptr) : data;
  // untaken_output() hands this name out, so it has to be set on every run. The view points at a
  // string literal, which lives as long as the program, so nothing dangles after execute returns.
  untaken_ = holds ? "false_path" : "true_path";
  return out;
}

// ---- math --------------------------------------------------------------------------------

Json MathNode::execute(const Json& inputs, NodeContext&) {
  // Conversion errors and the power checks below are thrown inside this block and come back as a
  // failed result, so they do not leave execute as exceptions.
  try {
    const Json* ai = present(inputs, "a");
    const Json* bi = present(inputs, "b");
    // The two operands differ when unconnected: a becomes 0, while b is read from the b_value
    // setting.
    double a = ai ? require_number(*ai) : 0.0;
    double b = require_number(bi ? *bi : setting("b_value"));
    std::string op = text_of(setting("operation"));
    double r = 0;
    if (op == "Add") {
      r = a + b;
    } else if (op == "Subtract") {
      r = a - b;
    } else if (op == "Multiply") {
      r = a * b;
    } else if (op == "Divide") {
      // Division by zero, and modulo by zero below, give the number 0 and not a failure; only
      // thrown errors take the failed path with an empty result.
      if (b == 0) return {{"result", 0}};
      r = a / b;
    } else if (op == "Modulo") {
      if (b == 0) return {{"result", 0}};
      r = *py::py_mod_float(a, b);
    } else if (op == "Power") {
      // std::pow does not throw: 0 to the power -1 would give infinity and -8 to the power 0.5
      // would give NaN. Both cases are turned into errors beforehand; infinite exponents are left
      // to pow.
      if (a == 0 && b < 0 && std::isfinite(b)) throw Error::invalid_input("0.0 cannot be raised to a negative power");
      if (a < 0 && std::isfinite(b) && b != std::trunc(b))
        throw Error::invalid_input("negative number cannot be raised to a fractional power");
      errno = 0;
      r = std::pow(a, b);
      // An infinite result from two finite operands means overflow, as with 10 to the power 400.
      // Infinity that was already in an operand is let through.
      if (std::isinf(r) && std::isfinite(a) && std::isfinite(b))
        throw Error::invalid_input("(34, 'Numerical result out of range')");
    } else {
      return {{"result", 0}};
    }
    return {{"result", r}};
  } catch (const std::exception& e) {
    return failed_result({{"result", ""}}, e.what());
  }
}

// ---- compare -----------------------------------------------------------------------------

Json CompareNode::execute(const Json& inputs, NodeContext&) {
  Json a = present(inputs, "a") ? inputs["a"] : Json("");
  Json b = present(inputs, "b") ? inputs["b"] : setting("b_value");
  std::string op = text_of(setting("operator"));
  auto na = number_of(a), nb = number_of(b);
  // Values are compared as numbers only when both sides are numbers. Otherwise equality compares
  // the texts and the four ordering operators give "False", so neither "b" > "a" nor "b" <= "a"
  // holds. The three text operators work the other way round: for the numbers 123 and 2, Contains
  // gives "False".
  bool numbers = na && nb;
  std::string ta = text_of(a), tb = text_of(b);
  bool r = false;
  if (op == "Equal (==)")
    r = numbers ? *na == *nb : ta == tb;
  else if (op == "Not Equal (!=)")
    r = numbers ? *na != *nb : ta != tb;
  else if (op == "Greater (>)")
    r = numbers && *na > *nb;
  else if (op == "Less (<)")
    r = numbers && *na < *nb;
  else if (op == "Greater/Equal (>=)")
    r = numbers && *na >= *nb;
  else if (op == "Less/Equal (<=)")
    r = numbers && *na <= *nb;
  else if (op == "Contains")
    r = !numbers && ta.find(tb) != std::string::npos;
  else if (op == "Starts With")
    r = !numbers && ta.starts_with(tb);
  else if (op == "Ends With")
    r = !numbers && ta.ends_with(tb);
  // The result is a text, which IfNode accepts as its condition after lowering the case. An
  // unknown operator also ends as "False".
  return {{"result", r ? "True" : "False"}};
}

// ---- descriptions ------------------------------------------------------------------------

NodeTypeList control_node_types() {
  // Port names, field keys and dropdown choices here are the very strings the execute methods look
  // up and compare, so renaming one means changing both places.
  NodeTypeList out;

  auto loop = type_info("loop", "LoopNode", "Loop / Batch", "Process each item in a list", "🔁", "Processing", "loop");
  loop.inputs = {in_port("items", P::Json, "List of items to iterate")};
  loop.outputs = {out_port("current_item", P::Text, "Current item being processed"),
                  out_port("index", P::Text, "Current index (0-based)"),
                  out_port("total", P::Text, "Total number of items")};
  loop.fields = {
      number_field("delay_ms", "Delay between items (ms)", 1000),
      dropdown_field("split_mode", "Input Processing", "Auto",
                     {"Auto", "Split by Newline", "Split by Comma", "Parse JSON", "Single Item"}),
  };
  loop.leaves_files_alone = true;
  out.push_back(describe<LoopNode>(std::move(loop)));

  auto range = type_info("range", "RangeNode", "Range (For Loop)", "Generate a sequence of numbers", "🔢", "Control Flow",
                    "range");
  range.outputs = {out_port("range_list", P::Json, "List of numbers [0, 1, ...]"),
                   out_port("count", P::Text, "Number of items")};
  // The defaults give the numbers 0 to 9 and a count of "10", since the end is exclusive.
  range.fields = {number_field("start", "Start", 0), number_field("end", "End (Exclusive)", 10),
                  number_field("step", "Step", 1)};
  range.leaves_files_alone = true;
  out.push_back(describe<RangeNode>(std::move(range)));

  auto wait = type_info("wait", "WaitNode", "Wait / Sleep", "Pause execution for a specific time", "⏳", "Control Flow", "wait");
  wait.inputs = {in_port("input", P::Any, "Input (Pass-through)")};
  wait.outputs = {out_port("output", P::Any, "Output (Pass-through)")};
  wait.fields = {number_field("duration", "Duration (seconds)", 5)};
  out.push_back(describe<WaitNode>(std::move(wait)));

  auto cond = type_info("if_condition", "IfNode", "If Condition", "Branch execution based on condition", "🔀", "Control Flow",
                   "ifCondition");
  cond.inputs = {in_port("condition", P::Any, "Condition (True/False)"), in_port("data", P::Any, "Data to Pass")};
  cond.outputs = {out_port("true_path", P::Any, "Data if True"), out_port("false_path", P::Any, "Data if False")};
  cond.fields = {text_field("data_value", "Data (If input empty)")};
  cond.leaves_files_alone = true;
  out.push_back(describe<IfNode>(std::move(cond)));

  auto math = type_info("math_operation", "MathNode", "Math Operation", "Perform math on two numbers", "🧮", "Logic",
                   "mathOperation");
  math.inputs = {in_port("a", P::Any, "Value A (Number)"), in_port("b", P::Any, "Value B (Number)")};
  math.outputs = {out_port("result", P::Any, "Result")};
  math.fields = {
      dropdown_field("operation", "Operation", "Add", {"Add", "Subtract", "Multiply", "Divide", "Modulo", "Power"}),
      number_field("b_value", "Value B (If input empty)", 0),
  };
  math.leaves_files_alone = true;
  out.push_back(describe<MathNode>(std::move(math)));

  auto cmp = type_info("compare", "CompareNode", "Compare", "Compare two values (Return True/False)", "⚖️", "Logic", "compare");
  cmp.inputs = {in_port("a", P::Any, "Value A"), in_port("b", P::Any, "Value B")};
  cmp.outputs = {out_port("result", P::Text, "Result (True/False)")};
  cmp.fields = {
      dropdown_field("operator", "Operator", "Equal (==)",
                     {"Equal (==)", "Not Equal (!=)", "Greater (>)", "Less (<)", "Greater/Equal (>=)",
                      "Less/Equal (<=)", "Contains", "Starts With", "Ends With"}),
      text_field("b_value", "Value B (If input empty)"),
  };
  cmp.leaves_files_alone = true;
  out.push_back(describe<CompareNode>(std::move(cmp)));

  auto sleep = type_info("sleep", "SleepNode", "Sleep / Delay", "Add delay between steps", "⏱️", "Processing", "sleep");
  sleep.inputs = {in_port("input", P::Text, "Any input data (passed through)")};
  sleep.outputs = {out_port("output", P::Text, "Same data after delay")};
  sleep.fields = {
      number_field("delay_seconds", "Delay (seconds)", 1),
      with_placeholder(text_field("message", "Log Message", "Waiting..."), "Optional message to display"),
  };
  out.push_back(describe<SleepNode>(std::move(sleep)));

  return out;
}

}  // namespace calderix::workflow
