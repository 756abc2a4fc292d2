/*
 * These tests cover how GetJsonStringValue reads one top-level member of a JSON text by its exact,
 * case-sensitive name. String and number members come back as text, numbers in their source
 * spelling. Every other kind of value, a missing name, or input that does not parse whole gives an
 * empty string. Valid JSON whose top level is not an object raises an Exception instead. Deep
 * nesting and multi-megabyte input must still be read.
 */
#include <gtest/gtest.h>

#include "download/JsonStringValue.h"
#include "platform/base/Exception.h"

TEST(GetJsonStringValue, ReadsStringsAndNumbersAsTextAndEverythingElseAsEmpty) {
  struct Case {
    const char* json;
    const char* key;
    const char* expected;
  };
  // Numbers are not reformatted: "1.50" keeps its zero, "1e3" its exponent, and the 30-digit value
  // is not rounded. With a duplicated name the first member wins.
  const Case cases[] = {
      {R"({"DownloadFileName":"pkg.zip"})", "DownloadFileName", "pkg.zip"},
      {R"({"a":"tab\there \u00e9 \"q\""})", "a", "tab\there \xc3\xa9 \"q\""},
      {R"({"DownloadFileName":12})", "DownloadFileName", "12"},
      {R"({"n":1.50})", "n", "1.50"},
      {R"({"n":-7})", "n", "-7"},
      {R"({"n":1e3})", "n", "1e3"},
      {R"({"n":123456789012345678901234567890})", "n", "123456789012345678901234567890"},
      {R"({"b":true})", "b", ""},
      {R"({"b":false})", "b", ""},
      {R"({"z":null})", "z", ""},
      {R"({"o":{"o":"inner"}})", "o", ""},
      {R"({"arr":["x"]})", "arr", ""},
      {R"({"inner":{"k":"deep"}})", "k", ""},  // only top-level members count
      {R"({"Key":"v"})", "key", ""},           // names are case-sensitive
      {R"({"k":"first","k":"second"})", "k", "first"},
      {R"({"other":"v"})", "missing", ""},
      {"", "k", ""},
      {"not json", "k", ""},
      {R"({"k":"v")", "k", ""},
      {R"({"k":"v"} trailing)", "k", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(GetJsonStringValue(QString::fromUtf8(c.json), c.key), QString::fromUtf8(c.expected));
  }
}

TEST(GetJsonStringValue, ValidJsonThatIsNotAnObjectRaisesInvalidTypecast) {
  // An array, a string, a number and null are each valid JSON but not objects.
  for (const char* json : {"[1,2]", "\"text\"", "42", "null"}) {
    SCOPED_TRACE(json);
    try {
      GetJsonStringValue(json, "k");
      FAIL() << "no error";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), "Invalid class typecast");
    }
  }
}

TEST(GetJsonStringValue, DeepAndLargeDocumentsAreReadWithoutTrouble) {
  // 200000 nested empty arrays after the wanted member, then an 8 MiB string before it.
  const QString deep = QString("{\"k\":\"v\",\"d\":") + QString(200000, '[') + QString(200000, ']') + "}";
  EXPECT_EQ(GetJsonStringValue(deep, "k"), "v");
  const QString large = QString("{\"pad\":\"") + QString(8 * 1024 * 1024, 'x') + "\",\"k\":\"end\"}";
  EXPECT_EQ(GetJsonStringValue(large, "k"), "end");
  // The length 12 covers the 10-character object plus two NUL characters after it. With a raw
  // control character inside the string, this input gives an empty result rather than an
  // exception.
  EXPECT_EQ(GetJsonStringValue(QString::fromLatin1("{\"k\":\"\x01\xff\"}\0\0", 12), "k"), "");
}
