#pragma once
// Named coefficients of a scorer: the definitions of one formula version and
// a set of values for them. Maps are ordered by byte-wise name comparison.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

namespace velmora {

class coefficient_definition_set {
 public:
  struct coefficient_definition {
    enum class coefficient_type : std::int32_t { integer = 0, real = 1 };
    std::string name;
    coefficient_type type = coefficient_type::integer;
  };
  using coefficient_type = coefficient_definition::coefficient_type;

  // A later duplicate of a name is ignored.
  coefficient_definition_set(std::string id, std::initializer_list<coefficient_definition> defs);

  // 0 and out filled, or 1 when no definition has that name.
  int get(std::string const& name, coefficient_definition& out) const;

  std::string const& id() const { return id_; }
  std::size_t size() const { return defs_.size(); }

 private:
  std::string id_;
  std::map<std::string, coefficient_definition> defs_;
};

class coefficient_value_set {
 public:
  using coefficient_type = coefficient_definition_set::coefficient_type;

  struct coefficient_value {
    // An integer or a real; which one is told by the type beside it.
    union value_holder {
      std::int64_t integer;
      double real;
    };
    coefficient_value(std::string name, coefficient_type type, std::int64_t v);
    coefficient_value(std::string name, coefficient_type type, double v);

    std::string name;
    coefficient_type type;
    value_holder value;
  };
  using value_holder = coefficient_value::value_holder;

  enum class foreach_callback_result : std::int32_t { go_on = 0, stop = 1 };
  using foreach_callback = std::function<foreach_callback_result(
      std::string const& name, coefficient_type type, value_holder const& value)>;

  coefficient_value_set(std::string id, std::string definition_set_id);
  coefficient_value_set(std::string id, coefficient_definition_set const& definitions,
                        std::initializer_list<coefficient_value> values);

  // 0 and both filled, or 1 when no value has that name.
  int get(std::string const& name, coefficient_type& type, value_holder& value) const;
  // 0 same type, 1 no such name, 2 another type.
  int check_type(std::string const& name, coefficient_type type) const;
  // Name order; stops after the first call that returns stop. An empty
  // callback raises std::bad_function_call when there is any value.
  void foreach (foreach_callback const& callback) const;
  // Inserts or replaces the value of that name.
  void set(coefficient_value const& v);

  std::string const& id() const { return id_; }
  std::string const& definition_set_id() const { return definition_set_id_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::string id_;
  std::string definition_set_id_;
  std::map<std::string, coefficient_value> values_;
};

// An integer converted to double, a real unchanged.
double coefficient_as_number(coefficient_value_set::coefficient_type type,
                             coefficient_value_set::value_holder const& value);

}  // namespace velmora
