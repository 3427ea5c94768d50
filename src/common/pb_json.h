#pragma once

// Protobuf <-> JSON as the platform's callers expect it:
// - keys are the proto field names exactly as declared (never camel-cased);
// - enums print by name (a value without a name prints as its number) and
//   parse from a name or a number;
// - 64-bit integers are JSON numbers (quoted integers are accepted on input);
// - map fields are objects, repeated fields arrays, bytes standard Base64;
// - unknown fields and null values are ignored on input.
// Stateless; safe from any thread.

#include <string>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

struct PbJsonOptions {
    // Also print primitive fields holding their default value, and empty
    // repeated fields as [] (empty maps as {}).
    bool always_print_primitive_fields = false;
    // Indented output (two blanks per level), for logs.
    bool pretty = false;
    // Replace the values of secret fields ("password", "*_password", a
    // request's "token", decrypted key material) with "******", for logs.
    bool mask_secrets = false;
};

// Writes `msg` as a JSON object into *out. Returns false (with a reason in
// *error when given) only when the message cannot be written, which does not
// happen for initialised messages of the proto3 kinds we use.
bool pb_to_json(const google::protobuf::Message& msg, std::string* out, const PbJsonOptions& opt = {},
                std::string* error = nullptr);

// Parses a JSON object into *msg (fields not in the text keep their values;
// call Clear() first for a fresh message). On malformed JSON or a value of the
// wrong type returns false with a one-line reason in *error; *msg may then be
// partly filled.
bool json_to_pb(const std::string& json, google::protobuf::Message* msg, std::string* error = nullptr);

// True when a field of this name holds a secret that logs must not show.
bool pb_json_is_secret_field(const std::string& name);
