/*
 * Stores a scorer's coefficients in two ordered maps: definitions tie a name to a type, values tie
 * a name to a number tagged with its type. A value set remembers its definitions only by their id,
 * so nothing here compares its names or types with them; tevra_scorer::apply_value_set checks an
 * incoming set through get, check_type and foreach. A lookup that finds no name returns 1 and
 * leaves its out parameters untouched.
 */
#include "telemetry/scores/coefficient_sets.hpp"

#include <utility>

namespace velmora {

coefficient_definition_set::coefficient_definition_set(
    std::string id, std::initializer_list<coefficient_definition> defs)
    : id_(std::move(id)) {
  // try_emplace keeps the first entry of a repeated name, the opposite of the value set, where
  // set() lets the last one win.
  for (auto const& d : defs) defs_.try_emplace(d.name, d);
}

int coefficient_definition_set::get(std::string const& name, coefficient_definition& out) const {
  auto it = defs_.find(name);
  if (it == defs_.end()) return 1;
  out = it->second;
  return 0;
}

coefficient_value_set::coefficient_value::coefficient_value(std::string n, coefficient_type t,
                                                            std::int64_t v)
    : name(std::move(n)), type(t) {
  // The overload picks the union member, not t, so the caller has to pass the integer type here;
  // later reads go by t alone.
  value.integer = v;
}

coefficient_value_set::coefficient_value::coefficient_value(std::string n, coefficient_type t,
                                                            double v)
    : name(std::move(n)), type(t) {
  value.real = v;
}

coefficient_value_set::coefficient_value_set(std::string id, std::string definition_set_id)
    : id_(std::move(id)), definition_set_id_(std::move(definition_set_id)) {}

coefficient_value_set::coefficient_value_set(std::string id,
                                             coefficient_definition_set const& definitions,
                                             std::initializer_list<coefficient_value> values)
    : id_(std::move(id)), definition_set_id_(definitions.id()) {
  for (auto const& v : values) set(v);
}

int coefficient_value_set::get(std::string const& name, coefficient_type& type,
                               value_holder& value) const {
  auto it = values_.find(name);
  if (it == values_.end()) return 1;
  type = it->second.type;
  value = it->second.value;
  return 0;
}

int coefficient_value_set::check_type(std::string const& name, coefficient_type type) const {
  auto it = values_.find(name);
  if (it == values_.end()) return 1;
  return it->second.type == type ? 0 : 2;
}

void coefficient_value_set::foreach (foreach_callback const& callback) const {
  for (auto const& [name, v] : values_)
    if (callback(name, v.type, v.value) == foreach_callback_result::stop) return;
}

void coefficient_value_set::set(coefficient_value const& v) { values_.insert_or_assign(v.name, v); }

// The type must be the one stored with the value, since it selects the union member to read.
// Integers beyond 2^53 may be rounded.
double coefficient_as_number(coefficient_value_set::coefficient_type type,
                             coefficient_value_set::value_holder const& value) {
  return type == coefficient_value_set::coefficient_type::integer
             ? static_cast<double>(value.integer)
             : value.real;
}

}  // namespace velmora
