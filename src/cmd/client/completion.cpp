#include "cmd/client/completion.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace brelvox::cmd {
namespace {

struct Item {
  std::string name;  // "challenge", "--dir", "-v"
  std::string help;
};

struct Node {
  std::string path;               // "brelvox challenge pull"
  std::vector<Item> subcommands;  // in registration order
  std::vector<Item> flags;
  std::vector<std::string> value_flags;  // flags followed by a value
};

// Names go into scripts unquoted in places; only plain ones are offered.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The first line of a help text, without control characters.
std::string one_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string out;
  for (char c : text.substr(0, nl)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  }
  return out;
}

void collect(const CLI::App& app, const std::string& path, std::vector<Node>& out) {
  Node node;
  node.path = path;
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional() || opt->get_group().empty()) continue;
    bool takes_value = opt->get_expected_min() > 0;
    std::string help = one_line(opt->get_description());
    for (const auto& l : opt->get_lnames()) {
      if (!plain_name(l)) continue;
      node.flags.push_back({"--" + l, help});
      if (takes_value) node.value_flags.push_back("--" + l);
    }
    for (const auto& s : opt->get_snames()) {
      if (!plain_name(s)) continue;
      node.flags.push_back({"-" + s, help});
      if (takes_value) node.value_flags.push_back("-" + s);
    }
  }
  std::vector<const CLI::App*> subs = app.get_subcommands([](const CLI::App* s) {
    return !s->get_name().empty() && !s->get_group().empty() && !s->get_disabled();
  });
  for (const CLI::App* sub : subs) {
    if (plain_name(sub->get_name())) node.subcommands.push_back({sub->get_name(), one_line(sub->get_description())});
  }
  out.push_back(std::move(node));
  for (const CLI::App* sub : subs) {
    if (plain_name(sub->get_name())) collect(*sub, path + " " + sub->get_name(), out);
  }
}

std::vector<Node> tree(const CLI::App& root) {
  std::vector<Node> nodes;
  collect(root, root.get_name(), nodes);
  // "help" takes a command name: it completes the names the root has.
  const std::string help_path = root.get_name() + " help";
  for (auto& n : nodes) {
    if (n.path != help_path) continue;
    for (const auto& it : nodes.front().subcommands) {
      if (it.name != "help") n.subcommands.push_back(it);
    }
  }
  return nodes;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Paths below the root, each quoted for a shell "case" pattern list.
std::vector<std::string> sub_paths(const std::vector<Node>& nodes, std::string_view quote_open = "'",
                                   std::string_view quote_close = "'") {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < nodes.size(); ++i) out.push_back(fmt::format("{}{}{}", quote_open, nodes[i].path, quote_close));
  return out;
}

std::string fn_name(const CLI::App& root) {
  std::string n;
  for (char c : root.get_name()) n.push_back(c == '-' || c == '.' ? '_' : c);
  return n;
}

// Inside single quotes: POSIX shells (bash, zsh) end the quote, add an
// escaped quote and reopen.
std::string sh_single(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string fish_single(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string ps_single(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

std::string zsh_item(const Item& it) {
  // In _describe, a colon in the name would end it.
  return "'" + it.name + ":" + sh_single(it.help) + "'";
}

}  // namespace

std::string bashCompletion(const CLI::App& root) {
  auto nodes = tree(root);
  const std::string prog = root.get_name();
  const std::string fn = "_" + fn_name(root) + "_completion";
  std::string s;
  s += fmt::format("# bash completion for {0}\n# Load it with: source <({0} completion bash)\n", prog);
  s += fmt::format("{}() {{\n", fn);
  s += fmt::format("    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\" path='{}' i w\n",
                   prog);
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n        w=\"${COMP_WORDS[i]}\"\n        case \"$path $w\" in\n";
  auto paths = sub_paths(nodes);
  if (!paths.empty()) s += "            " + join(paths, "|") + ") path=\"$path $w\" ;;\n";
  s += "        esac\n    done\n    local words='' values=''\n    case \"$path\" in\n";
  for (const auto& n : nodes) {
    std::vector<std::string> words;
    for (const auto& it : n.subcommands) words.push_back(it.name);
    for (const auto& it : n.flags) words.push_back(it.name);
    s += fmt::format("        '{}') words='{}'; values=' {} ' ;;\n", n.path, join(words, " "), join(n.value_flags, " "));
  }
  s += "    esac\n";
  s += "    # After a flag that takes a value, and where nothing matches, the\n"
       "    # shell's own file completion applies (-o default).\n";
  s += "    if [[ \"$values\" == *\" $prev \"* ]]; then\n        COMPREPLY=()\n        return 0\n    fi\n";
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  s += fmt::format("complete -o default -F {} {}\n", fn, prog);
  return s;
}

std::string zshCompletion(const CLI::App& root) {
  auto nodes = tree(root);
  const std::string prog = root.get_name();
  const std::string fn = "_" + fn_name(root);
  std::string s;
  s += fmt::format("#compdef {0}\n# zsh completion for {0}\n"
                   "# Load it with: source <({0} completion zsh), or save it as {1} in a directory of $fpath\n",
                   prog, fn);
  s += fmt::format("{}() {{\n", fn);
  s += fmt::format("  local cmdpath='{}' prev=\"${{words[CURRENT-1]}}\" i\n", prog);
  s += "  local -a items values\n";
  s += "  for ((i = 2; i < CURRENT; i++)); do\n    case \"$cmdpath ${words[i]}\" in\n";
  auto paths = sub_paths(nodes);
  if (!paths.empty()) s += "      (" + join(paths, "|") + ") cmdpath=\"$cmdpath ${words[i]}\" ;;\n";
  s += "    esac\n  done\n  case \"$cmdpath\" in\n";
  for (const auto& n : nodes) {
    std::vector<std::string> items;
    for (const auto& it : n.subcommands) items.push_back(zsh_item(it));
    for (const auto& it : n.flags) items.push_back(zsh_item(it));
    std::vector<std::string> values;
    for (const auto& v : n.value_flags) values.push_back("'" + v + "'");
    s += fmt::format("    ('{}')\n      items=({})\n      values=({}) ;;\n", n.path, join(items, " "), join(values, " "));
  }
  s += "  esac\n";
  s += "  if (( ${values[(Ie)$prev]} )); then\n    _files\n    return\n  fi\n";
  s += "  _describe -t commands 'command or flag' items || _files\n}\n";
  s += fmt::format("if [ \"$funcstack[1]\" = \"{0}\" ]; then\n  {0} \"$@\"\nelse\n  compdef {0} {1}\nfi\n", fn, prog);
  return s;
}

std::string fishCompletion(const CLI::App& root) {
  auto nodes = tree(root);
  const std::string prog = root.get_name();
  const std::string fn = "__" + fn_name(root) + "_command_path";
  std::string s;
  s += fmt::format("# fish completion for {0}\n# Load it with: {0} completion fish | source\n", prog);
  s += fmt::format("function {}\n", fn);
  s += "    set -l words (commandline -opc)\n";
  s += fmt::format("    set -l path {}\n", prog);
  s += "    for w in $words[2..-1]\n        switch \"$path $w\"\n";
  auto paths = sub_paths(nodes);
  if (!paths.empty()) s += "            case " + join(paths, " ") + "\n                set path \"$path $w\"\n";
  s += "        end\n    end\n    echo $path\nend\n";
  s += fmt::format("complete -c {} -e\n", prog);
  for (const auto& n : nodes) {
    std::string cond = fmt::format("-n 'test ({}) = \"{}\"'", fn, n.path);
    for (const auto& it : n.subcommands) {
      s += fmt::format("complete -c {} {} -f -a {} -d '{}'\n", prog, cond, it.name, fish_single(it.help));
    }
    for (const auto& it : n.flags) {
      bool takes_value = std::find(n.value_flags.begin(), n.value_flags.end(), it.name) != n.value_flags.end();
      std::string opt = it.name.starts_with("--") ? "-l " + it.name.substr(2) : "-s " + it.name.substr(1);
      s += fmt::format("complete -c {} {} {}{} -d '{}'\n", prog, cond, opt, takes_value ? " -r" : "",
                       fish_single(it.help));
    }
  }
  return s;
}

std::string powershellCompletion(const CLI::App& root) {
  auto nodes = tree(root);
  const std::string prog = root.get_name();
  std::string s;
  s += fmt::format("# PowerShell completion for {0}\n# Load it with: {0} completion powershell | Out-String | Invoke-Expression\n",
                   prog);
  s += fmt::format("Register-ArgumentCompleter -Native -CommandName '{}' -ScriptBlock {{\n", prog);
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $paths = @(" + join(sub_paths(nodes), ", ") + ")\n";
  s += "    $items = @{\n";
  for (const auto& n : nodes) {
    std::vector<std::string> entries;
    for (const auto& it : n.subcommands) entries.push_back(fmt::format("@('{}', '{}')", it.name, ps_single(it.help)));
    for (const auto& it : n.flags) entries.push_back(fmt::format("@('{}', '{}')", it.name, ps_single(it.help)));
    // A lone inner array needs the unary comma, or @() would flatten it.
    s += fmt::format("        '{}' = @({}{})\n", n.path, entries.size() == 1 ? "," : "", join(entries, ", "));
  }
  s += "    }\n    $values = @{\n";
  for (const auto& n : nodes) {
    std::vector<std::string> vals;
    for (const auto& v : n.value_flags) vals.push_back("'" + v + "'");
    s += fmt::format("        '{}' = @({})\n", n.path, join(vals, ", "));
  }
  s += "    }\n";
  s += fmt::format("    $path = '{}'\n", prog);
  s += "    $prev = ''\n";
  s += "    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {\n"
       "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n"
       "        $word = $element.ToString()\n"
       "        if ($paths -contains \"$path $word\") { $path = \"$path $word\" }\n"
       "        $prev = $word\n"
       "    }\n";
  s += "    # After a flag that takes a value, PowerShell's own path completion applies.\n"
       "    if ($values[$path] -contains $prev) { return }\n";
  s += "    foreach ($item in $items[$path]) {\n"
       "        if ($item[0] -like \"$wordToComplete*\") {\n"
       "            [System.Management.Automation.CompletionResult]::new($item[0], $item[0], 'ParameterValue', $item[1])\n"
       "        }\n"
       "    }\n}\n";
  return s;
}

CLI::App* newCompletionCmd(CLI::App& root, CommandActions& actions) {
  auto* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  actions.set(completion, show_help_action(completion));
  struct Shell {
    const char* name;
    std::string (*script)(const CLI::App&);
  };
  for (const Shell& sh : {Shell{"bash", bashCompletion}, Shell{"zsh", zshCompletion}, Shell{"fish", fishCompletion},
                          Shell{"powershell", powershellCompletion}}) {
    auto* cmd = completion->add_subcommand(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name));
    auto script = sh.script;
    actions.set(cmd, [&root, script]() -> Result<int> {
      std::string text = script(root);
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return failf("write completion script: output error");
      }
      return 0;
    });
  }
  return completion;
}

}  // namespace brelvox::cmd
