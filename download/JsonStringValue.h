// Reads one top-level member of a JSON object as text.
#pragma once

#include <QString>

// The text of member `AKey` of the JSON object `AJson`: a string with its escapes resolved,
// a number as written. Every other value, a missing member, empty or invalid JSON give "".
// Raises Exception("Invalid class typecast") when `AJson` is valid JSON but not an object.
QString GetJsonStringValue(const QString& AJson, const QString& AKey);

// Member `AKey` of the JSON object `AJson` as found: whether it is there, and whether its value
// is text (a string or a number) or another value, which GetJsonStringValue reads as "" too.
struct JsonMember {
  enum class Kind { Absent, Text, Other };
  Kind Found = Kind::Absent;  // Absent also for empty or invalid JSON
  QString Text;               // for Text: what GetJsonStringValue answers
};
// Raises as GetJsonStringValue does.
JsonMember GetJsonMember(const QString& AJson, const QString& AKey);
