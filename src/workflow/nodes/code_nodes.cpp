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

#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "workflow/item_batch.h"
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

class PythonCodeNode : public BaseNode, public ItemBatch {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    flush_held_writes(ctx.memo.get());  // the code may read what this run's nodes wrote
    const std::string code = code_text();
    if (code.empty()) return {{"result", ""}};
    Json values;
    const python::PrintFn print = printer(ctx);
    auto outcome = python::run_code(code, names_of(inputs), {"result"}, values, ctx.cancel, print);
    return result_of(outcome, values, ctx);
  }

  std::size_t execute_items(std::span<const Json> inputs, NodeContext& ctx, const Calls& calls) override {
    flush_held_writes(ctx.memo.get());
    const std::string code = code_text();
    if (code.empty()) {
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (ctx.cancel && ctx.cancel->cancelled()) return k;  // as between items run alone
        calls.begin(k);
        if (!calls.done(k, {{"result", ""}})) return k + 1;
      }
      return inputs.size();
    }
    std::vector<Json> names;
    names.reserve(inputs.size());
    for (const auto& in : inputs) names.push_back(names_of(in));
    return python::run_code_items(
        code, std::move(names), {"result"}, ctx.cancel, printer(ctx), calls.begin,
        [&](std::size_t k, python::RunOutcome outcome, Json values) {
          return calls.done(k, result_of(outcome, values, ctx));
        });
  }

 private:
  std::string code_text() const {
    Json code_value = setting("code", "");
    return code_value.is_string() ? code_value.get<std::string>() : text_of(code_value);
  }

  static Json names_of(const Json& inputs) {
    Json names = Json::object();
    names["lines_input"] = lines_value(inputs, "lines_input");
    names["text_input"] = lines_value(inputs, "text_input");
    auto j = inputs.find("json_input");
    names["json_input"] = j == inputs.end() ? Json("") : *j;
    return names;
  }

  // print() goes to the run log as the node's lines (the console outside a run).
  static python::PrintFn printer(NodeContext& ctx) {
    return [&ctx](std::string_view line) {
      if (ctx.output)
        ctx.output(line);
      else
        ctx.log(line);
    };
  }

  static Json result_of(const python::RunOutcome& outcome, Json& values, NodeContext& ctx) {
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
  std::string commands_of;  // a shell that reads the text as its commands (`sh <<EOF`)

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
          if (here.commands_of == "parallel")
            throw Error::invalid_input(fmt::format(
                "{{{{{}}}}} is in a here-document that parallel reads as its commands; give the value to it "
                "as an argument instead (parallel COMMAND ::: {{{{{}}}}})",
                it.key(), it.key()));
          if (const std::string_view by = here.commands_of;
              by == "su" || by == "runuser" || by == "chroot" || by == "unshare" || by == "sg" || by == "sudo" ||
              by == "doas")
            throw Error::invalid_input(fmt::format(
                "{{{{{}}}}} is in a here-document that the shell {} starts reads as its commands; give the "
                "value to it another way (an argument of a command it runs)",
                it.key(), here.commands_of));
          if (!here.commands_of.empty())
            throw Error::invalid_input(fmt::format(
                "{{{{{}}}}} is in a here-document that {} reads as its commands; give the value to it as "
                "an argument instead ({} -s -- {{{{{}}}}})",
                it.key(), here.commands_of, here.commands_of, it.key()));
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

// The shell's reading of a command, one token at a time: the quotes and substitutions it is
// inside, and the words of the simple command being read at each level of commands, so a
// placeholder's place is known as the shell will see it.
enum class Ctx { plain, single, twin, sub, arith, tick };  // twin: double quotes; arith: $((...))

class ShellReader {
 public:
  struct Words {
    std::vector<std::string> done;  // the simple command's words before the current one
    std::string cur;                // the current word's text so far, its quotes taken off
    bool in_word = false;
  };

  Ctx top() const { return ctx_.back(); }
  const Words& words() const { return words_.back(); }
  bool at_word_start() const { return !words_.back().in_word; }
  // In arithmetic, also within quotes there ("$(( \"x\" + 1 ))" reads x as a number too).
  bool arithmetic() const {
    for (auto it = ctx_.rbegin(); it != ctx_.rend(); ++it)
      if (*it != Ctx::single && *it != Ctx::twin) return *it == Ctx::arith;
    return false;
  }

  // Reads the token at `i` (a character, an escaped pair, "$("); gives the place after it.
  std::size_t step(std::string_view s, std::size_t i) {
    const char c = s[i];
    const std::size_t n = s.size();
    const bool opens_sub = c == '$' && i + 1 < n && s[i + 1] == '(';
    auto open_sub = [&] {
      w().in_word = true;
      push(i + 2 < n && s[i + 2] == '(' ? Ctx::arith : Ctx::sub);
      return i + 2;
    };
    switch (top()) {
      case Ctx::single:
        if (c == '\'') pop();
        else lit(c);
        return i + 1;
      case Ctx::twin:
        if (c == '\\' && i + 1 < n) {
          const char d = s[i + 1];
          if (std::string_view("$`\"\\\n").find(d) == std::string_view::npos) lit(c);
          if (d != '\n') lit(d);
          return i + 2;
        }
        if (c == '"') pop();
        else if (c == '`') push(Ctx::tick);
        else if (opens_sub) return open_sub();
        else lit(c);
        return i + 1;
      default: break;
    }
    if (c == '\\') {
      if (i + 1 < n && s[i + 1] != '\n') lit(s[i + 1]);
      return std::min(i + 2, n);
    }
    if (c == '\'' || c == '"') {
      w().in_word = true;
      push(c == '"' ? Ctx::twin : Ctx::single);
      return i + 1;
    }
    if (c == '`') {
      if (top() == Ctx::tick) {
        pop();
      } else {
        w().in_word = true;
        push(Ctx::tick);
      }
      return i + 1;
    }
    if (opens_sub) return open_sub();
    if (top() == Ctx::arith) {
      if (c == '(') push(Ctx::arith);
      else if (c == ')') pop();
      lit(c);
      return i + 1;
    }
    // A level of commands: plain, $(...) or backticks.
    if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '#' && at_word_start()) {
      return std::min(s.find('\n', i), n);
    } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
      end_command();
    } else if (c == '(' && i + 1 < n && s[i + 1] == '(' && at_word_start() && words().done.empty()) {
      push(Ctx::arith);  // bash's arithmetic command; its second parenthesis nests in it
    } else if (c == '(') {
      if (top() == Ctx::sub) push(Ctx::sub);
      else end_command();
    } else if (c == ')') {
      if (top() == Ctx::sub) pop();
      else end_command();
    } else if (c == '<' || c == '>') {
      end_word();
    } else {
      lit(c);
    }
    return i + 1;
  }
  void feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) i = step(s, i);
  }
  // A here-document operator and its word: no word of the command.
  void end_word() {
    if (!w().in_word) return;
    w().done.push_back(std::move(w().cur));
    w().cur.clear();
    w().in_word = false;
  }

 private:
  Words& w() { return words_.back(); }
  void lit(char c) {
    w().cur += c;
    w().in_word = true;
  }
  void end_command() {
    end_word();
    w().done.clear();
  }
  void push(Ctx c) {
    ctx_.push_back(c);
    if (c == Ctx::sub || c == Ctx::tick) words_.emplace_back();
  }
  void pop() {
    if (ctx_.size() == 1) return;
    const Ctx c = ctx_.back();
    ctx_.pop_back();
    if (c == Ctx::sub || c == Ctx::tick) words_.pop_back();
  }

  std::vector<Ctx> ctx_{Ctx::plain};
  std::vector<Words> words_{1};
};

// Whether the word being read is command text of another shell the command starts (`sh -c
// '...'`, `bash -lc "..."`, `su -c '...'`, `eval ...`, also behind env, sudo, timeout, xargs,
// find -exec), or of one that cannot see the command's environment (ssh's remote command,
// `su -`, sudo, `env -i`): `refused_by` names that program.
struct NestedShell {
  bool nested = false;
  std::string refused_by;
};

NestedShell nested_shell(const std::vector<std::string>& words) {
  const std::size_t k = words.size();  // the current word's place
  auto base = [](const std::string& w) {
    const auto slash = w.rfind('/');
    return slash == std::string::npos ? w : w.substr(slash + 1);
  };
  auto assignment = [](const std::string& w) {
    const auto eq = w.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i)
      if (!(std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_')) return false;
    return !std::isdigit(static_cast<unsigned char>(w[0]));
  };
  auto option = [](const std::string& w) { return w.size() > 1 && w[0] == '-'; };
  auto in = [](const std::string& w, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  // Short options run together as getopt reads them (`-rS 0`, `-xn 1`): the letters up to the
  // first that takes an argument; that argument is the rest of the word, or the next word.
  struct Cluster {
    std::string flags;
    char with_argument = 0;
    bool argument_next = false;
  };
  auto cluster = [](const std::string& w, std::string_view letters) {
    Cluster c;
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') return c;
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (letters.find(w[j]) != std::string_view::npos) {
        c.with_argument = w[j];
        c.argument_next = j + 1 == w.size();
        return c;
      }
      c.flags += w[j];
    }
    return c;
  };
  bool clean_env = false;
  std::string cleaner;
  std::size_t i = 0;
  // The options' short forms that take an argument count in a cluster too.
  auto skip_options = [&](std::initializer_list<std::string_view> with_argument) {
    std::string letters;
    for (std::string_view o : with_argument)
      if (o.size() == 2 && o[0] == '-' && o[1] != '-') letters += o[1];
    while (i < k && option(words[i])) {
      if (words[i] == "--") {
        ++i;
        break;
      }
      i += in(words[i], with_argument) || cluster(words[i], letters).argument_next ? 2 : 1;
    }
  };
  auto shell_word = [&]() -> NestedShell {
    if (!clean_env) return {true, {}};
    return {false, cleaner};
  };
  while (i < k) {
    while (i < k && assignment(words[i])) ++i;
    if (i >= k) return {};
    const std::string b = base(words[i]);
    ++i;
    if (b == "env") {
      while (i < k && (option(words[i]) || words[i] == "-" || assignment(words[i]))) {
        if (in(words[i], {"-", "-i", "--ignore-environment"})) clean_env = true, cleaner = "env -i";
        // -S's string is split into the command's words, with ${NAME}s put in: a command line.
        if (in(words[i], {"-S", "--split-string"}) && i + 1 == k) return shell_word();
        i += in(words[i], {"-u", "-C", "--unset", "--chdir"}) ? 2 : 1;
      }
    } else if (b == "sudo" || b == "doas") {
      bool keeps = false;
      for (std::size_t j = i; j < k && option(words[j]); ++j)
        if (words[j] == "-E" || words[j].starts_with("--preserve-env")) keeps = true;
      if (!keeps) clean_env = true, cleaner = b;
      skip_options({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group", "--close-from",
                    "--chdir", "--host", "--prompt", "--role", "--type", "--other-user", "--command-timeout"});
    } else if (in(b, {"nohup", "command", "setsid"})) {
      skip_options({});  // flags only (command -p, setsid -c)
    } else if (b == "exec") {
      skip_options({"-a"});
    } else if (b == "time") {
      skip_options({"-f", "--format", "-o", "--output"});  // -p is a flag
    } else if (b == "stdbuf") {
      skip_options({"-i", "-o", "-e", "--input", "--output", "--error"});
    } else if (b == "nice") {
      skip_options({"-n", "--adjustment"});
    } else if (b == "ionice") {
      skip_options({"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid", "--uid"});
    } else if (b == "taskset") {
      skip_options({});
      ++i;  // the mask or CPU list
    } else if (b == "flock") {
      skip_options({"-w", "--timeout", "-E", "--conflict-exit-code"});
      ++i;  // the lock file
      if (i < k && in(words[i], {"-c", "--command"})) {
        if (i + 1 == k) return shell_word();
        return {};
      }
    } else if (b == "script") {
      // script -c COMMAND runs it through a shell; its other words are options and a file.
      for (; i < k; ++i) {
        const std::string& o = words[i];
        if (o == "-c" || o == "--command" || (o.size() > 2 && o[0] == '-' && o[1] != '-' && o.back() == 'c'))
          return i + 1 == k ? shell_word() : NestedShell{};
      }
      return {};
    } else if (b == "watch") {
      // Its words joined are run by sh -c; with -x the first of them is the program.
      bool exec = false;
      while (i < k && option(words[i])) {
        const std::string& o = words[i];
        if (o == "--") {
          ++i;
          break;
        }
        const Cluster c = cluster(o, "nq");
        if (o == "--exec" || c.flags.find('x') != std::string::npos) exec = true;
        i += in(o, {"--interval", "--equexit"}) || c.argument_next ? 2 : 1;
      }
      if (i > k) return {};  // an option's argument
      if (!exec) return shell_word();
    } else if (b == "parallel") {
      // GNU parallel: the words before ::: are a command a shell runs; it quotes the arguments
      // after ::: itself.
      skip_options({"-j", "--jobs", "-P", "-S", "--sshlogin", "-a", "--arg-file", "-d", "--delimiter", "-E", "-I",
                    "-n", "--max-args", "-N", "-L", "--max-lines", "-C", "--colsep", "--results", "--joblog",
                    "--tmpdir", "--workdir", "--timeout", "--delay", "--env", "--tag-string", "--halt", "--retries",
                    "--load", "--memfree", "--basefile", "--return", "-s", "--max-chars"});
      if (i > k) return {};
      for (std::size_t j = i; j < k; ++j)
        if (in(words[j], {":::", "::::", ":::+", "::::+"})) {
          if (j == i) return shell_word();  // no command: each argument is a command line it runs
          return {};
        }
      return shell_word();
    } else if (b == "sg") {
      // sg [-] group [-c] command: sh -c runs the command; "-" starts from a clean environment.
      const bool login = i < k && words[i] == "-";
      if (login) ++i;
      ++i;  // the group
      if (i < k && words[i] == "-c") ++i;
      if (i > k) return {};
      if (login) return {false, "sg -"};
      return shell_word();
    } else if (b == "runuser") {
      // runuser -u user [--] program...: the program follows; otherwise su's -c command.
      bool login = false, program = false;
      while (i < k) {
        const std::string& o = words[i];
        const Cluster c = cluster(o, "cgGswu");
        if (c.flags.find('l') != std::string::npos) login = true;
        if (c.with_argument == 'u' || o == "--user" || o.starts_with("--user=")) {
          i += c.argument_next || o == "--user" ? 2 : 1;  // past the user
          // Its other options, with the arguments of those that take one.
          while (i < k && option(words[i]) && words[i] != "--")
            i += in(words[i], {"--group", "--supp-group", "--shell", "--whitelist-environment"}) ||
                         cluster(words[i], "gGsw").argument_next
                     ? 2
                     : 1;
          if (i < k && words[i] == "--") ++i;
          program = true;
          break;
        }
        if (in(o, {"-", "-l", "--login"})) login = true;
        if (in(o, {"--command", "--session-command"}) || (c.with_argument == 'c' && c.argument_next)) {
          if (i + 1 != k) return {};
          if (login) return {false, "runuser -"};
          return shell_word();
        }
        i += in(o, {"--shell", "--group", "--supp-group", "--whitelist-environment"}) || c.argument_next ? 2 : 1;
      }
      if (!program) return {};
      if (login) clean_env = true, cleaner = "runuser -";
    } else if (b == "unshare") {
      skip_options({"-S", "--setuid", "-G", "--setgid", "-R", "--root", "-w", "--wd", "--propagation", "--setgroups",
                    "--map-user", "--map-group", "--map-users", "--map-groups", "--monotonic", "--boottime"});
    } else if (b == "chroot") {
      skip_options({"--userspec", "--groups"});
      ++i;  // the new root
    } else if (b == "setpriv") {
      const std::size_t from = i;
      skip_options({"--ruid", "--euid", "--rgid", "--egid", "--reuid", "--regid", "--groups", "--inh-caps",
                    "--ambient-caps", "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label",
                    "--apparmor-profile", "--landlock-access", "--landlock-rule", "--seccomp-filter"});
      // Among its options, wherever they come (an option's argument before it too).
      for (std::size_t j = from; j < i && j < k; ++j)
        if (words[j] == "--reset-env") clean_env = true, cleaner = "setpriv --reset-env";
    } else if (b == "timeout") {
      skip_options({"-k", "-s", "--kill-after", "--signal"});
      ++i;  // the duration
    } else if (b == "xargs") {
      skip_options({"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "--max-args", "--max-procs", "--max-lines",
                    "--delimiter", "--max-chars", "--arg-file", "--process-slot-var"});
    } else if (b == "find") {
      std::size_t at = k;
      for (std::size_t j = i; j < k; ++j)
        if (in(words[j], {"-exec", "-execdir", "-ok", "-okdir"})) at = j + 1;
      if (at >= k) return {};
      i = at;
    } else if (b == "busybox") {
      // the next word is the program
    } else if (in(b, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh"})) {
      bool c = false;
      while (i < k && words[i].size() > 1 && (words[i][0] == '-' || words[i][0] == '+')) {
        const std::string& o = words[i];
        if (o == "--") {
          ++i;
          break;
        }
        if (o[0] == '-' && o[1] != '-' && o.find('c') != std::string::npos) c = true;
        i += in(o, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"}) ? 2 : 1;
      }
      if (c && i == k) return shell_word();
      return {};
    } else if (b == "su") {
      bool login = false;
      for (; i < k; ++i) {
        const std::string& o = words[i];
        if (in(o, {"-", "-l", "--login"})) login = true;
        if (in(o, {"-c", "--command", "--session-command"})) {
          if (i + 1 != k) return {};
          if (login) return {false, "su -"};
          return shell_word();
        }
        if (in(o, {"-s", "--shell", "-g", "--group", "-G", "--supp-group", "-w", "--whitelist-environment"})) ++i;
      }
      return {};
    } else if (b == "eval") {
      return shell_word();
    } else if (b == "ssh") {
      while (i < k && option(words[i]))
        i += words[i].size() == 2 && std::string_view("bcDEeFIiJLlmOopQRSWw").find(words[i][1]) != std::string_view::npos
                 ? 2
                 : 1;
      if (i < k) return {false, "ssh"};  // the words after the host are its remote command
      return {};
    } else {
      return {};
    }
  }
  return {};
}

// `text` put into the command where the shell reads `where`, so that the shell hands it on
// as these very characters.
std::string quoted_for(const std::string& text, Ctx where) {
  std::string out;
  switch (where) {
    case Ctx::single:
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out;
    case Ctx::twin:
      for (char c : text) {
        if (std::string_view("$`\"\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
      }
      return out;
    default: return shell_quoted(text);
  }
}

// What stands for a port's value where the reader is: a reference to its environment name
// that the shell expands without reading it as command text (in arithmetic the bare name, the
// shell reads its number); in the command text of another shell the reference that shell
// expands, quoted so the first shell hands it on as written.
// Whether the shell reads the word being read as arithmetic though it is no $(( )): bash's
// `let`, `[[ a -eq b ]]`, `declare -i`, an array subscript, a `${s:offset}`. bash evaluates a
// name's value there as an expression of its own and expands a subscript in it, so a value
// `a[$(cmd)]` runs cmd. `rest` is the command after the placeholder.
bool bash_arithmetic(const ShellReader& reader, std::string_view rest) {
  const auto& done = reader.words().done;
  const std::string& cur = reader.words().cur;
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto in = [](std::string_view w, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  if (!done.empty()) {
    if (done[0] == "let") return true;
    if (in(done[0], {"declare", "typeset", "local", "readonly", "export"}))
      for (const auto& w : done)
        if (w.size() > 1 && w[0] == '-' && w.find('i') != std::string::npos) return true;
    if (done[0] == "[[") {
      auto op = [&](std::string_view w) { return in(w, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}); };
      if (op(done.back())) return true;
      // the word after this one
      std::size_t j = 0;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
      while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) ++j;
      std::size_t e = j;
      while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t' && rest[e] != '\'' && rest[e] != '"') ++e;
      if (op(rest.substr(j, e - j))) return true;
    }
  }
  // An open subscript: `${a[`, or `a[` of an assignment (also printf -v's, read's, unset's).
  if (const auto open = cur.rfind('['); open != std::string::npos && open > 0 &&
                                       cur.find(']', open) == std::string::npos && name_char(cur[open - 1])) {
    if (cur.rfind("${") != std::string::npos) return true;
    std::size_t b = 0;
    while (b < open && name_char(cur[b])) ++b;
    const bool all_assignments = std::all_of(done.begin(), done.end(), [](const std::string& w) {
      return w.find('=') != std::string::npos;
    });
    if (b == open && !std::isdigit(static_cast<unsigned char>(cur[0])) &&
        (all_assignments || done.back() == "-v" ||
         in(done[0], {"read", "unset", "declare", "typeset", "local", "readonly", "export"})))
      return true;
  }
  // `${s:offset}` and `${s:offset:length}`, not `${s:-default}` and its kin.
  if (const auto at = cur.rfind("${"); at != std::string::npos && cur.find('}', at) == std::string::npos) {
    std::size_t j = at + 2;
    while (j < cur.size() && name_char(cur[j])) ++j;
    if (j < cur.size() && cur[j] == ':' && (j + 1 == cur.size() || !in(cur.substr(j + 1, 1), {"-", "=", "?", "+"})))
      return true;
  }
  return false;
}

// A value that every shell reads as the number it is in arithmetic, with nothing more in it.
bool plain_integer(std::string_view v) {
  const auto b = v.find_first_not_of(" \t\n");  // the shells skip these around a number
  if (b == std::string_view::npos) return false;
  v = v.substr(b, v.find_last_not_of(" \t\n") - b + 1);
  if (v[0] == '-' || v[0] == '+') v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    return v.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string value_reference(const ShellReader& reader, const std::string& name, const std::string& port,
                            const std::string& value, std::string_view rest) {
  const Ctx top = reader.top();
  if ((reader.arithmetic() || bash_arithmetic(reader, rest)) && !plain_integer(value))
    throw Error::invalid_input(fmt::format(
        "{{{{{}}}}} is read as a number in the command's arithmetic, and its value is not a whole number", port));
  if (top == Ctx::arith) return name;
  // An option and the command it takes in one word (`--command='...'`, `-c'...'`): the command
  // is the rest of the word being read.
  std::vector<std::string> words = reader.words().done;
  const std::string& cur = reader.words().cur;
  std::size_t command_from = 0;
  for (std::string_view o : {"--command=", "--session-command=", "--split-string="})
    if (cur.starts_with(o)) {
      words.emplace_back(o.substr(0, o.size() - 1));
      command_from = o.size();
    }
  if (!command_from && cur.size() > 2 && cur[0] == '-' && (cur[1] == 'c' || cur[1] == 'S')) {
    words.emplace_back(cur.substr(0, 2));
    command_from = 2;
  }
  NestedShell nested = nested_shell(words);
  if (command_from && !nested.nested && nested.refused_by.empty()) {
    nested = nested_shell(reader.words().done);
    command_from = 0;
  }
  if (!nested.refused_by.empty())
    throw Error::invalid_input(fmt::format(
        "{{{{{}}}}} is in the command that {} runs, which cannot see the values this node passes on; "
        "give the value to it another way (its standard input)",
        port, nested.refused_by));
  if (nested.nested) {
    ShellReader inner;
    inner.feed(std::string_view(cur).substr(command_from));
    return quoted_for(value_reference(inner, name, port, value, rest), top);
  }
  const std::string ref = "${" + name + "}";
  if (top == Ctx::single) return "'\"" + ref + "\"'";
  if (top == Ctx::twin) return ref;
  return "\"" + ref + "\"";
}

// The shell a command's words start that reads its commands from its standard input (`sh`,
// `bash -s`, `busybox sh`, also behind env, nohup and their kin), or "".
std::string shell_reading_stdin(const std::vector<std::string>& words) {
  auto in = [](std::string_view w, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  // A command line given as one word (su -c's, sg's), as its shell splits it.
  auto words_of = [](const std::string& command) {
    std::vector<std::string> inner;
    for (std::size_t a = 0, b = 0; a < command.size(); a = b + 1) {
      b = std::min(command.find_first_of(" \t", a), command.size());
      if (b > a) inner.push_back(command.substr(a, b - a));
    }
    return inner;
  };
  auto is_assignment = [](const std::string& w) {
    return w.find('=') != std::string::npos && w[0] != '-' && w[0] != '=';
  };
  std::size_t i = 0;
  // The program: past assignments, the wrappers that run the rest, their options with the
  // arguments of those that take one, and the word chroot (its new root) and sg (the group)
  // take before the program. Without a program, chroot, unshare and sg start a shell.
  int positional = 0;
  std::string wrapper;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool assignment = is_assignment(w);
    const bool number = !w.empty() && std::isdigit(static_cast<unsigned char>(w[0]));  // timeout's duration
    if (in(w, {"-u", "--user", "-g", "--group", "-G", "--supp-group", "--shell", "-w", "--wd", "--setuid",
               "--setgid", "-R", "--root", "--userspec", "--groups", "--pdeathsig", "--ruid", "--euid", "--rgid",
               "--egid", "--reuid", "--regid", "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits",
               "--selinux-label", "--apparmor-profile", "--map-user", "--map-group", "--propagation", "--setgroups",
               "--signal", "--kill-after"})) {
      ++i;  // its argument
      continue;
    }
    if (in(w, {"chroot", "sg"})) {
      positional = 1;
      wrapper = w;
      continue;
    }
    if (in(w, {"su", "runuser"})) {
      // runuser -u runs the program after its options; otherwise the user's shell runs, which
      // reads its input as commands unless given -c's command (whose program then counts).
      bool program_follows = false;
      for (std::size_t j = i + 1; j < words.size(); ++j)
        if (in(words[j], {"-u", "--user"}) || words[j].starts_with("--user=")) program_follows = true;
      if (program_follows) continue;
      bool user = false;
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        const std::string& o = words[j];
        std::optional<std::string> command;
        if (in(o, {"-c", "--command", "--session-command"}) ||
            (o.size() > 2 && o[0] == '-' && o[1] != '-' && o.back() == 'c'))
          command = j + 1 < words.size() ? words[j + 1] : std::string();
        else if (o.starts_with("--command="))
          command = o.substr(10);
        if (command) return shell_reading_stdin(words_of(*command));
        if (in(o, {"-s", "--shell", "-g", "--group", "-G", "--supp-group", "-w", "--whitelist-environment"})) {
          ++j;
          continue;
        }
        if (o == "-" || (o.size() > 1 && o[0] == '-')) continue;
        if (user) return "";  // words for the shell: a script and its arguments
        user = true;
      }
      return w;
    }
    if (w == "sudo" || w == "doas") {
      // -s or -i (sudo's) without a command start a shell (the user's, or a login one) that
      // reads its input as commands; a command given is run by that shell, so its program counts.
      const std::string_view shell_flags = w == "sudo" ? "si" : "s";
      const std::string_view with_argument = w == "sudo" ? "CDgpRrTtUu" : "aCu";
      bool shell = false;
      std::size_t j = i + 1;
      for (; j < words.size(); ++j) {
        const std::string& o = words[j];
        if (o == "--") {
          ++j;
          break;
        }
        if (o.size() < 2 || o[0] != '-') break;  // the command
        if (o[1] == '-') {
          if (in(o, {"--shell", "--login"})) shell = true;
          if (in(o, {"--user", "--group", "--other-user", "--chdir", "--chroot", "--close-from", "--prompt", "--role",
                     "--type", "--command-timeout", "--host"}))
            ++j;  // its argument
          continue;
        }
        // Flags run together (-iu): one that takes an argument takes the rest of the word, or
        // the next word.
        for (std::size_t k = 1; k < o.size(); ++k) {
          if (shell_flags.find(o[k]) != std::string_view::npos) shell = true;
          if (with_argument.find(o[k]) != std::string_view::npos) {
            if (k + 1 == o.size()) ++j;
            break;
          }
        }
      }
      // NAME=value words after the options set the environment: no command yet.
      while (j < words.size() && is_assignment(words[j])) ++j;
      if (j >= words.size()) return shell ? w : "";
      i = j - 1;
      continue;
    }
    if (assignment || number || w[0] == '-')
      continue;
    if (in(w, {"env", "nohup", "nice", "ionice", "setsid", "stdbuf", "timeout", "exec", "command", "time",
               "busybox", "unshare", "setpriv", "runuser"})) {
      wrapper = w;
      continue;
    }
    if (positional > 0) {
      --positional;
      continue;
    }
    break;
  }
  if (i >= words.size()) return in(wrapper, {"chroot", "unshare", "sg"}) ? wrapper : "";
  // sg gives its command to sh -c: the program is the first of that line's words.
  if (wrapper == "sg" && words[i].find_first_of(" \t") != std::string::npos)
    return shell_reading_stdin(words_of(words[i]));
  const auto slash = words[i].rfind('/');
  const std::string b = slash == std::string::npos ? words[i] : words[i].substr(slash + 1);
  if (b == "parallel") {
    // GNU parallel without a command or arguments of its own runs each line of its input.
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const std::string& o = words[j];
      if (in(o, {"-a", "--arg-file", "--pipe", "--pipepart", ":::", "::::", ":::+", "::::+"})) return "";
      if (o.size() < 2 || o[0] != '-') return "";  // a command: the lines are its arguments
      if (in(o, {"-j", "--jobs", "-P", "-S", "--sshlogin", "-d", "--delimiter", "-E", "-I", "-n", "--max-args", "-N",
                 "-L", "--max-lines", "-C", "--colsep", "--results", "--joblog", "--tmpdir", "--workdir", "--timeout",
                 "--delay", "--env", "--tag-string", "--halt", "--retries", "--load", "--memfree", "-s", "--max-chars"}))
        ++j;  // its argument
    }
    return b;
  }
  if (!in(b, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh"})) return "";
  bool s_option = false;
  for (std::size_t j = i + 1; j < words.size(); ++j) {
    const std::string& o = words[j];
    if (o == "--" || o.size() < 2 || o[0] != '-') return s_option ? b : "";  // else a script file's name
    if (o[1] != '-' && o.find('c') != std::string::npos) return "";
    if (o[1] != '-' && o.find('s') != std::string::npos) s_option = true;
  }
  return b;
}

std::string fill_port_values(const std::string& command, const Json& inputs, PortValues& values) {
#ifdef _WIN32
  constexpr bool kFollowQuotes = false;
#else
  constexpr bool kFollowQuotes = true;
#endif
  ShellReader reader;
  std::vector<HereDocument> heres;  // opened on this line, their text from the next
  std::string out;
  const std::size_t n = command.size();
  std::size_t i = 0;
  while (i < n) {
    const Ctx top = kFollowQuotes ? reader.top() : Ctx::plain;
    const bool quoted_here = top == Ctx::single || top == Ctx::twin;
    if (kFollowQuotes && !quoted_here && top != Ctx::arith && command.compare(i, 2, "<<") == 0 &&
        command.compare(i, 3, "<<<") != 0) {
      HereDocument here;
      here.commands_of = shell_reading_stdin(reader.words().done);
      std::size_t j = i + 2;
      if (j < n && command[j] == '-') here.tabs = true, ++j;
      while (j < n && (command[j] == ' ' || command[j] == '\t')) ++j;
      for (; j < n && std::string_view(" \t\n;&|()<>").find(command[j]) == std::string_view::npos; ++j) {
        if (command[j] == '\'' || command[j] == '"' || command[j] == '\\') here.quoted = true;
        else here.end += command[j];
      }
      out.append(command, i, j - i);
      i = j;
      reader.end_word();
      if (!here.end.empty()) heres.push_back(std::move(here));
      continue;
    }
    if (kFollowQuotes && !quoted_here && command[i] == '\n' && !heres.empty()) {
      // The here-documents' texts, each to its end word, as the shell reads them.
      out += '\n';
      reader.step("\n", 0);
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
          if (!kFollowQuotes) {
            out += shell_quoted(text_of(*it));
          } else {
            const std::string name = values.name_of(it.key(), *it);
            const std::string ref = value_reference(reader, name, it.key(), *values.env[name],
                                                    std::string_view(command).substr(close + 2));
            out += ref;
            reader.feed(ref);
          }
          i = close + 2;
          continue;
        }
      }
      // Not a port's: kept, and its second brace may open one ("{{{input_data}}").
    }
    if (!kFollowQuotes) {
      out += command[i++];
      continue;
    }
    if (command[i] == '#' && top != Ctx::single && top != Ctx::twin && top != Ctx::arith && reader.at_word_start()) {
      // A comment, to the line's end, stays as written: a value put in there would end it at
      // its first line break, its next line run as a command.
      const std::size_t line_end = std::min(command.find('\n', i), n);
      out.append(command, i, line_end - i);
      i = line_end;
      continue;
    }
    const std::size_t next = reader.step(command, i);
    out.append(command, i, next - i);
    i = next;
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
    flush_held_writes(ctx.memo.get());  // the command may read what this run's nodes wrote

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
    flush_held_writes(ctx.memo.get());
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
