/*
 * Finds one top-level member of a JSON object by streaming the text through nlohmann's SAX parser
 * instead of building a tree. The reader tracks nesting depth and a flag set when a depth-1 key
 * matches; the next value event at depth 1 records it, as text for strings and numbers, as empty
 * non-text for anything else. GetJsonMember turns the reader's state into a JsonMember, and
 * GetJsonStringValue keeps only its text.
 */
#include "download/JsonStringValue.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/Exception.h"

namespace {

// Walks the document once without building it, so that replies of any size or depth
// cost no more than their text, and keeps a number's text as written.
class TopLevelMemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelMemberReader(std::string key) : FKey(std::move(key)) {}

  bool RootIsObject() const { return FRootIsObject; }
  const std::optional<std::string>& Value() const { return FValue; }
  bool ValueIsText() const { return FValueIsText; }

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
  // Only a float keeps its text as written, so "1.50" stays "1.50"; integers are spelled again by
  // std::to_string.
  bool number_float(number_float_t, const string_t& text) override { return scalar(text); }
  bool string(string_t& text) override { return scalar(text); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // The !FValue test keeps the first match, so a later duplicate of the key is ignored.
    FAtWantedMember = FDepth == 1 && name == FKey && !FValue;
    return true;
  }
  // Returning false stops the parse, so sax_parse reports invalid and GetJsonMember answers
  // Absent.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value that is not a string or number still counts as found: the first match wins.
  bool scalar(std::string text, bool isText = true) {
    if (FDepth == 1 && FAtWantedMember) {
      FValue = std::move(text);
      FValueIsText = isText;
    }
    FAtWantedMember = false;
    return true;
  }
  bool other() { return scalar({}, false); }
  bool open(bool isObject) {
    if (FDepth == 0) FRootIsObject = isObject;
    // An object or array as the wanted value counts as found but not text; its own members sit at
    // depth 2 and cannot match.
    if (FDepth == 1 && FAtWantedMember) {
      FValue = std::string();
      FValueIsText = false;
    }
    FAtWantedMember = false;
    ++FDepth;
    return true;
  }
  bool close() {
    --FDepth;
    return true;
  }

  std::string FKey;
  std::optional<std::string> FValue;
  bool FValueIsText = false;
  std::size_t FDepth = 0;
  bool FRootIsObject = false;
  bool FAtWantedMember = false;
};

}  // namespace

JsonMember GetJsonMember(const QString& AJson, const QString& AKey) {
  if (AJson.isEmpty()) return {};
  const QByteArray text = AJson.toUtf8();
  TopLevelMemberReader reader(AKey.toStdString());
  const bool valid = nlohmann::json::sax_parse(text.constData(), text.constData() + text.size(), &reader);
  if (!valid) return {};
  // The root's kind is checked only after a valid parse, so "[1]" raises while "[1" answers
  // Absent.
  if (!reader.RootIsObject()) throw Exception(QStringLiteral("Invalid class typecast"));
  if (!reader.Value()) return {};
  if (!reader.ValueIsText()) return {JsonMember::Kind::Other, {}};
  return {JsonMember::Kind::Text, QString::fromStdString(*reader.Value())};
}

QString GetJsonStringValue(const QString& AJson, const QString& AKey) { return GetJsonMember(AJson, AKey).Text; }
