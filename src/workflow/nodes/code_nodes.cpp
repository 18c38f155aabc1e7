// Code and command nodes: python_code (user code in the run's Python process), run_command
// (a command line through the system's command interpreter) and batch_process (a Windows
// batch file with a time limit). Running the user's own code and commands is the feature.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/util/process.h"
#include "core/util/text.h"
#include "workflow/nodes/node_family.h"
#include "workflow/python/python_worker.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using P = PortType;
namespace fs = std::filesystem;

// ---- python_code --------------------------------------------------------------------------

Json lines_value(const Json& inputs, const char* name) {
  auto it = inputs.find(name);
  if (it == inputs.end()) return "";
  if (it->is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : *it) parts.push_back(text_of(item));
    return text::join(parts, "\n");
  }
  return *it;
}

class PythonCodeNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    Json code_value = setting("code", "");
    std::string code = code_value.is_string() ? code_value.get<std::string>() : text_of(code_value);
    if (code.empty()) return {{"result", ""}};
    Json names = Json::object();
    names["lines_input"] = lines_value(inputs, "lines_input");
    names["text_input"] = lines_value(inputs, "text_input");
    auto j = inputs.find("json_input");
    names["json_input"] = j == inputs.end() ? Json("") : *j;
    Json values;
    // print() goes to the run log as the node's lines (the console outside a run).
    python::PrintFn print = [&ctx](std::string_view line) {
      if (ctx.output)
        ctx.output(line);
      else
        ctx.log(line);
    };
    auto outcome = python::run_code(code, std::move(names), {"result"}, values, ctx.cancel, print);
    for (const auto& note : outcome.notes) ctx.log(note);
    // A SystemExit (sys.exit) says so: its message alone is often just a number.
    if (!outcome.ok)
      return failed_result({{"result", ""}}, outcome.error_type == "SystemExit" ? outcome.message() : outcome.said());
    auto r = values.find("result");
    return {{"result", r == values.end() ? Json("") : std::move(*r)}};
  }
};

NodeTypePtr python_code_type() {
  auto i = type_info("python_code", "PythonCodeNode", "Python Code", "Execute custom Python code for data transformation",
                     "🐍", "Logic", "");
  i.inputs = {in_port("lines_input", P::Any, "Lines Input", false), in_port("text_input", P::Any, "Text Input", false),
              in_port("json_input", P::Any, "JSON Input", false)};
  i.outputs = {out_port("result", P::Any, "Result")};
  auto code = textarea_field("code", "Python Code",
                             "# Available variables:\n# - lines_input\n# - text_input\n# - json_input\n\n"
                             "# Set result variable:\nresult = 'output'");
  code.height = 300;
  i.fields = {code};
  return describe<PythonCodeNode>(std::move(i));
}

// ---- run_command --------------------------------------------------------------------------

// A value placed into the command as one literal word of the command interpreter.
std::string shell_quoted(std::string_view s) {
#ifdef _WIN32
  // First quoted for the program's own argument parser (backslashes before a quote
  // doubled, inner quotes escaped), then every character cmd.exe treats specially, the
  // quotes included, caret-escaped so cmd passes the word on untouched.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (std::string_view("()%!^\"<>&|").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
#else
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
#endif
}

// Each "{{port}}" of the command as written becomes that input's value as one quoted word
// (a value of another kind than text as its text, as a text template writes it), so data from
// upstream never becomes shell syntax. Filled in one pass: a placeholder inside a value put in
// stays text, or the other value would land outside its quotes. A placeholder written inside
// the command's own quotes ("{{input_data}}", 'name: {{input_data}}') closes them around the
// quoted word and opens them again, so the value is neither unquoted nor expanded there; the
// command is followed as the shell reads it (quotes, backslashes, $(...), backticks, comments
// and here-documents).
// A here-document of the command ("<<EOF", "<<-'EOF'"): the word that ends it, whether tabs
// before its lines go, and whether its text is taken as written (a quoted word) or expanded.
struct HereDocument {
  std::string end;
  bool tabs = false;
  bool quoted = false;

  bool ends_at(std::string_view line) const {
    if (tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
    return line == end;
  }
};

// A line of a here-document's text with its placeholders filled: in a text the shell expands,
// a value's `\`, `$` and backticks are escaped; a line the value makes that reads as the end
// word is kept from ending the text early (an empty $(:) before it), or refused where nothing
// can be escaped.
// The port values a command refers to, as names of its environment.
struct PortValues {
  std::map<std::string, std::optional<std::string>> env;
  std::string name_of(const std::string& port, const Json& value) {
    std::string name = "CALDERIX_PORT_";
    for (char c : port) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    env[name] = text_of(value);
    return name;
  }
};

std::string here_document_line(std::string_view line, const HereDocument& here, const Json& inputs,
                               PortValues& values) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 2, "{{") == 0) {
      const std::size_t close = line.find("}}", i + 2);
      if (close != std::string_view::npos) {
        if (auto it = inputs.find(std::string(line.substr(i + 2, close - i - 2))); it != inputs.end()) {
          // An unquoted text expands names after it is read: the value is never read as text of
          // the command. A quoted one expands nothing, so the value goes in as written.
          if (here.quoted) out += text_of(*it);
          else out += "${" + values.name_of(it.key(), *it) + "}";
          i = close + 2;
          continue;
        }
      }
    }
    out += line[i++];
  }
  std::string checked;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = std::min(out.find('\n', at), out.size());
    if (here.ends_at(std::string_view(out).substr(at, nl - at))) {
      if (here.quoted) throw Error::invalid_input("a value holds a line that ends the command's here-document");
      checked += "$(:)";
    }
    checked.append(out, at, nl - at);
    if (nl == out.size()) break;
    checked += '\n';
    at = nl + 1;
  }
  return checked;
}

std::string fill_port_values(const std::string& command, const Json& inputs, PortValues& values) {
  enum class Ctx { plain, single, twin, sub, arith, tick };  // twin: double quotes; arith: $((...))
  std::vector<Ctx> ctx{Ctx::plain};
#ifdef _WIN32
  constexpr bool kFollowQuotes = false;
#else
  constexpr bool kFollowQuotes = true;
#endif
  std::vector<HereDocument> heres;  // opened on this line, their text from the next
  std::string out;
  const std::size_t n = command.size();
  std::size_t i = 0;
  while (i < n) {
    const Ctx top = kFollowQuotes ? ctx.back() : Ctx::plain;
    const bool quoted_here = top == Ctx::single || top == Ctx::twin;
    if (kFollowQuotes && !quoted_here && top != Ctx::arith && command.compare(i, 2, "<<") == 0 &&
        command.compare(i, 3, "<<<") != 0) {
      HereDocument here;
      std::size_t j = i + 2;
      if (j < n && command[j] == '-') here.tabs = true, ++j;
      while (j < n && (command[j] == ' ' || command[j] == '\t')) ++j;
      for (; j < n && std::string_view(" \t\n;&|()<>").find(command[j]) == std::string_view::npos; ++j) {
        if (command[j] == '\'' || command[j] == '"' || command[j] == '\\') here.quoted = true;
        else here.end += command[j];
      }
      out.append(command, i, j - i);
      i = j;
      if (!here.end.empty()) heres.push_back(std::move(here));
      continue;
    }
    if (kFollowQuotes && !quoted_here && command[i] == '\n' && !heres.empty()) {
      // The here-documents' texts, each to its end word, as the shell reads them.
      out += '\n';
      ++i;
      for (const auto& here : heres) {
        while (i < n) {
          const std::size_t nl = std::min(command.find('\n', i), n);
          const std::string_view line(command.data() + i, nl - i);
          const bool last = here.ends_at(line);
          out += last ? std::string(line) : here_document_line(line, here, inputs, values);
          if (nl < n) out += '\n';
          i = nl < n ? nl + 1 : n;
          if (last) break;
        }
      }
      heres.clear();
      continue;
    }
    if (command.compare(i, 2, "{{") == 0) {
      const std::size_t close = command.find("}}", i + 2);
      if (close != std::string::npos) {
        if (auto it = inputs.find(command.substr(i + 2, close - i - 2)); it != inputs.end()) {
          if (!kFollowQuotes || top == Ctx::arith) {
            out += shell_quoted(text_of(*it));
          } else {
            // A reference to the value, which the shell expands without reading it as a command
            // whatever the quotes around it are.
            const std::string name = "${" + values.name_of(it.key(), *it) + "}";
            if (top == Ctx::single) out += "'\"" + name + "\"'";
            else if (top == Ctx::twin) out += name;
            else out += "\"" + name + "\"";
          }
          i = close + 2;
          continue;
        }
      }
      // Not a port's: kept, and its second brace may open one ("{{{input_data}}").
    }
    const char c = command[i];
    if (kFollowQuotes && c == '#' && top != Ctx::single && top != Ctx::twin &&
        (i == 0 || std::string_view(" \t\n;&|()<>").find(command[i - 1]) != std::string_view::npos)) {
      // A comment, to the line's end, stays as written: a value put in there would end it at
      // its first line break, its next line run as a command.
      const std::size_t line_end = std::min(command.find('\n', i), n);
      out.append(command, i, line_end - i);
      i = line_end;
      continue;
    }
    ++i;
    out += c;
    if (!kFollowQuotes) continue;
    auto take_next = [&] {
      if (i < n) out += command[i++];
    };
    const bool opens_sub = c == '$' && i < n && command[i] == '(';
    if (top == Ctx::single) {
      if (c == '\'') ctx.pop_back();
    } else if (top == Ctx::twin) {
      if (c == '\\') take_next();
      else if (c == '"') ctx.pop_back();
      else if (c == '`') ctx.push_back(Ctx::tick);
      else if (opens_sub) take_next(), ctx.push_back(i < n && command[i] == '(' ? Ctx::arith : Ctx::sub);
    } else {
      if (c == '\\') take_next();
      else if (c == '\'') ctx.push_back(Ctx::single);
      else if (c == '"') ctx.push_back(Ctx::twin);
      else if (c == '`') top == Ctx::tick ? ctx.pop_back() : ctx.push_back(Ctx::tick);
      else if (opens_sub) take_next(), ctx.push_back(i < n && command[i] == '(' ? Ctx::arith : Ctx::sub);
      else if ((top == Ctx::sub || top == Ctx::arith) && c == '(') ctx.push_back(top);
      else if ((top == Ctx::sub || top == Ctx::arith) && c == ')') ctx.pop_back();
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> shell_command(const std::string& command) {
#ifdef _WIN32
  return {"cmd", {"/c", command}};
#else
  return {"/bin/sh", {"-c", command}};
#endif
}

// Pause after the command: the whole part of wait_ms; 0, empty or not a number is 1000,
// negative is none.
long long pause_ms(const Json& v) {
  auto n = number_of(v);
  if (v.is_string() && text::strip(v.get<std::string>()).empty()) n.reset();
  if (!n || !std::isfinite(*n)) return 1000;
  long long whole = static_cast<long long>(std::trunc(std::clamp(*n, -1e15, 1e15)));
  return whole == 0 ? 1000 : whole;
}

class RunCommandNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    std::string command = text_of(setting("command", "echo Hello"));
    std::string cwd = text_of(setting("cwd", "."));
    Json wait_finish = setting("wait_finish", true);
    bool wait = !(wait_finish.is_boolean() && !wait_finish.get<bool>());
    long long pause = pause_ms(setting("wait_ms", 1000));

    std::optional<std::string> stdin_data;
    if (auto it = inputs.find("input_data"); it != inputs.end() && it->is_string() && !it->get<std::string>().empty())
      stdin_data = it->get<std::string>();
    PortValues values;
    command = fill_port_values(command, inputs, values);

    auto [program, args] = shell_command(command);
    process::Options opts;
    opts.env = std::move(values.env);
    if (!cwd.empty()) opts.working_dir = cwd;
    auto do_pause = [&] {
      if (pause > 0) ctx.sleep_for(std::chrono::milliseconds(pause));
    };
    if (!wait) {
      if (stdin_data) ctx.log("[RunCommand] Warning: stdin ignored for detached process");
      auto r = process::spawn_detached(program, args, opts);
      if (!r.started) return {{"success", false}, {"stdout", ""}, {"stderr", r.error}};
      do_pause();
      return {{"success", true}, {"stdout", "Process started"}, {"stderr", ""}};
    }
    opts.stdin_data = stdin_data;
    opts.cancel = ctx.cancel;
    auto r = process::run(program, args, opts);
    if (!r.started) return {{"success", false}, {"stdout", ""}, {"stderr", r.error}};
    if (r.cancelled) return {{"success", false}, {"stdout", utf8_dropping_invalid(r.out)}, {"stderr", "cancelled"}};
    do_pause();
    return {{"success", r.exit_code == 0},
            {"stdout", utf8_dropping_invalid(r.out)},
            {"stderr", utf8_dropping_invalid(r.err)}};
  }
};

ConfigField with_description(ConfigField f, std::string d) {
  f.description = std::move(d);
  return f;
}

NodeTypePtr run_command_type() {
  auto i = type_info("run_command", "RunCommandNode", "Run Command", "Execute shell command (cmd/bash)", "💻",
                     "Processing", "runCommand");
  i.inputs = {in_port("trigger", P::Any, "Trigger (Optional)", false),
              in_port("input_data", P::Text, "Auto Input (stdin)", false)};
  i.outputs = {out_port("success", P::Any, "Success"), out_port("stdout", P::Text, "Output (Stdout)"),
               out_port("stderr", P::Text, "Error (Stderr)")};
  i.fields = {
      with_placeholder(textarea_field("command", "Command Line", "echo Hello"), "e.g. start chrome.exe http://..."),
      with_placeholder(text_field("cwd", "Working Directory", "."), "C:\\"),
      with_description(boolean_field("wait_finish", "Wait for completion", true),
                       "If false, returns immediately after starting"),
      with_description(number_field("wait_ms", "Wait after (ms)", 1000), "Additional wait time after command"),
  };
  return describe<RunCommandNode>(std::move(i));
}

// ---- batch_process ------------------------------------------------------------------------

class BatchProcessNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    auto input_text = [&](const char* name) {
      auto it = inputs.find(name);
      return it == inputs.end() ? std::string() : text::strip(text_of(*it));
    };
    // The file could not be run at all: a failure (a run that exits non-zero is data).
    auto refuse = [](const std::string& why) { return failed_result({{"stdout", ""}, {"exit_code", "-1"}, {"output", why}}, why); };
    std::string batch = input_text("batch_file");
    std::string arguments = input_text("arguments");
    if (batch.empty()) return refuse("No batch file specified");
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(batch), ec)) return refuse("Batch file not found: " + batch);
    std::string ext = text::ascii_lower(fs::path(batch).extension().string());
    if (ext != ".bat" && ext != ".cmd") return refuse("Invalid file type: " + ext + ". Must be .bat or .cmd");
#ifndef _WIN32
    (void)arguments;
    (void)ctx;
    return refuse("Error: batch files run only on Windows");
#else
    std::string working = text::strip(text_of(setting("working_dir", "")));
    if (working.empty()) working = fs::path(batch).parent_path().string();
    auto timeout = number_of(setting("timeout", 300)).value_or(300);
    long long limit = static_cast<long long>(std::trunc(timeout));
    std::string line = "\"" + batch + "\"" + (arguments.empty() ? "" : " " + arguments);
    process::Options opts;
    opts.working_dir = fs::path(working);
    opts.timeout = std::chrono::seconds(limit);
    opts.cancel = ctx.cancel;
    auto r = process::run("cmd", {"/c", line}, opts);
    if (!r.started) return refuse("Error executing batch file: " + r.error);
    if (r.timed_out) return refuse(fmt::format("Process timeout after {}s", limit));
    std::string code = std::to_string(r.exit_code);
    return {{"stdout", utf8_dropping_invalid(r.out + r.err)},
            {"exit_code", code},
            {"output", r.exit_code == 0 ? std::string("Success") : "Failed with exit code " + code}};
#endif
  }
};

NodeTypePtr batch_process_type() {
  auto i = type_info("batch_process", "BatchProcessNode", "Batch Process", "Run .bat or .cmd files", "⚙️",
                     "Processing", "batchProcess");
  i.inputs = {in_port("batch_file", P::Text, "Path to .bat/.cmd file"),
              in_port("arguments", P::Text, "Command line arguments (optional)", false)};
  i.outputs = {out_port("stdout", P::Text, "Command output"), out_port("exit_code", P::Text, "Exit code"),
               out_port("output", P::Text, "Status message")};
  i.fields = {
      with_placeholder(text_field("working_dir", "Working Directory (optional)"),
                       "Leave empty to use batch file directory"),
      number_field("timeout", "Timeout (seconds)", 300),
  };
  return describe<BatchProcessNode>(std::move(i));
}

}  // namespace

NodeTypeList code_node_types() { return {python_code_type(), run_command_type(), batch_process_type()}; }

}  // namespace calderix::workflow
