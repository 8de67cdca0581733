// JSON Schema -> GBNF.
//
// json_schema_grammar() turns a schema (JSON text) into grammar text whose
// language is a subset of the JSON texts that validate against the schema:
// every text it accepts parses as strict JSON (the white space, string and
// number rules of JSON mode) and validates. Where the schema leaves a choice
// open the grammar picks the narrower form that generation wants:
//
//   - objects list their declared properties in schema order; properties not
//     declared are left out unless `additionalProperties` asks for them (an
//     object schema without any `properties` stays free-form);
//   - `prefixItems` (or an `items` list) are all present, and no items follow
//     them unless `items` / `additionalItems` asks for more;
//   - `pattern` must match the whole string (anchored or not), `const` and
//     `enum` values are written in their compact form, numbers with bounds
//     take no exponent, integers no fraction.
//
// A keyword that the grammar cannot honour is an error that names it and
// where it sits ("#/properties/tags"), never dropped.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quarn::gbnf {

// Grammar text (start rule `root`) for the schema given as JSON text.
// Errors start with "JSON schema: ".
Result<std::string> json_schema_grammar(std::string_view schema_json);

// Strict JSON whose top-level value is an object.
std::string json_object_grammar();

}  // namespace quarn::gbnf
