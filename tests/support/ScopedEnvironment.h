// Environment variables set, or removed, for a scope: the old values come back when it ends.
#pragma once

#include <QByteArray>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

class ScopedEnvironment {
 public:
  using Variables = std::vector<std::pair<const char*, QByteArray>>;
  // Sets each variable to its value; an empty value removes it.
  ScopedEnvironment(std::initializer_list<Variables::value_type> variables) : ScopedEnvironment(Variables(variables)) {}
  explicit ScopedEnvironment(const Variables& variables) {
    for (const auto& [name, value] : variables) {
      FBefore.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
      if (value.isEmpty())
        qunsetenv(name);
      else
        qputenv(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : FBefore)
      if (value)
        qputenv(name, *value);
      else
        qunsetenv(name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> FBefore;
};
