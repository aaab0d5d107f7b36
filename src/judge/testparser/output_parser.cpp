#include "judge/testparser/output_parser.h"

#include <mutex>
#include <shared_mutex>

#include "judge/testparser/go_test_parser.h"
#include "judge/testparser/k6_parser.h"

namespace brelvox::judge::testparser {
namespace {

struct registeredParser {
  ParserFactory factory;
};

struct registry {
  std::shared_mutex mu;
  std::vector<registeredParser> registeredList;
};

registry& parsers() {
  static registry r;
  return r;
}

}  // namespace

void Register(ParserFactory factory) {
  auto& r = parsers();
  std::unique_lock lock(r.mu);
  r.registeredList.push_back(registeredParser{std::move(factory)});
}

void RegisterBuiltinParsers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register([](ParsedOutput& out) -> std::unique_ptr<OutputParser> { return std::make_unique<goTestParser>(out); });
    Register([](ParsedOutput& out) -> std::unique_ptr<OutputParser> { return std::make_unique<k6Parser>(out); });
  });
}

std::vector<std::unique_ptr<OutputParser>> NewParsers(ParsedOutput& out) {
  std::vector<registeredParser> factories;
  {
    auto& r = parsers();
    std::shared_lock lock(r.mu);
    factories = r.registeredList;
  }
  // Called outside the lock, so a factory may itself use the registry.
  std::vector<std::unique_ptr<OutputParser>> list;
  list.reserve(factories.size());
  for (const auto& p : factories) list.push_back(p.factory(out));
  return list;
}

}  // namespace brelvox::judge::testparser
