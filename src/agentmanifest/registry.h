#pragma once
// The merged manifests and the routing tables derived from them, plus the one
// process-wide active registry.
//
// A Registry is complete when Merge returns it and never changes afterwards,
// so any number of threads may query it without a lock. The active registry
// is an atomic shared pointer: readers copy the pointer (no reader/writer
// lock) and keep using the registry they got even when it is replaced.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmanifest/layer.h"
#include "agentmanifest/manifest.h"

namespace brelvox::agentmanifest {

struct PathRoute {
  std::string Path;
  std::string Format;
  bool operator==(const PathRoute&) const = default;
};

struct LocalProxyRoute {
  int Port = 0;
  std::string Format;
  bool operator==(const LocalProxyRoute&) const = default;
};

struct BaseURLBinding {
  std::string Env;
  std::string Suffix;
  bool operator==(const BaseURLBinding&) const = default;
};

class Registry {
 public:
  // The names in the order first seen, layer by layer.
  std::vector<std::string> Names() const { return order_; }

  // The manifest named `text`, else the first manifest in registry order
  // whose BinaryName equals it. Both compare exactly: a caller that wants a
  // typed name to match regardless of case lower-cases it first.
  std::optional<Manifest> Resolve(std::string_view text) const;

  // The source of the manifest of exactly that name; LeastTrustedSource()
  // when there is none or its source is empty.
  std::string JoinTrustSource(std::string_view name) const;
  // "local" if any manifest comes from "local", else "server" if any comes
  // from "server", else "builtin".
  std::string LeastTrustedSource() const;

  std::vector<std::string> HostAllowlist() const { return host_allowlist_; }
  std::vector<std::string> ExactHostAllowlist() const { return exact_host_allowlist_; }
  // The primary host of a format, or "".
  std::string PrimaryHostForFormat(std::string_view format) const;
  std::vector<LocalProxyRoute> LocalProxyRoutes() const { return local_routes_; }
  std::optional<LocalProxyRoute> LocalProxyRouteForPort(std::int64_t port) const;
  const std::vector<BaseURLBinding>& BaseURLBindings() const { return bindings_; }
  const std::vector<std::string>& AuxMarkers() const { return aux_markers_; }
  const std::vector<PathRoute>& ExtraRoutes() const { return extra_routes_; }
  // Whether an extra route of this format has a path occurring anywhere in
  // the request path.
  bool MatchesExtraPath(std::string_view request_path, std::string_view format) const;

 private:
  friend Registry Merge(const std::vector<Layer>& layers);
  void finalize();

  std::map<std::string, Manifest, std::less<>> agents_;
  std::vector<std::string> order_;
  std::vector<std::string> host_allowlist_;
  std::vector<std::string> exact_host_allowlist_;
  std::map<std::string, std::string, std::less<>> primary_host_format_;
  std::vector<PathRoute> extra_routes_;
  std::vector<LocalProxyRoute> local_routes_;
  std::vector<BaseURLBinding> bindings_;
  std::vector<std::string> aux_markers_;
};

// Merges layers, earliest first, by agent name: a later manifest's non-empty
// fields replace the earlier ones (lists as a whole); the source becomes the
// later layer's unless nothing changed. Then derives the tables.
Registry Merge(const std::vector<Layer>& layers);

// The built-in layer alone.
Registry Default();

// The active registry; installs Default() on first use when none was set.
std::shared_ptr<const Registry> Active();
void SetActive(Registry registry);

}  // namespace brelvox::agentmanifest
