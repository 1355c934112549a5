#pragma once
// Whether the program shows itself as a regular desktop application (0) or
// only in the status area (1); 2 is a policy that shows nothing. Linux has
// no dock: the policy is kept as a value that the status menu reads. Main
// thread.
namespace velmora {

class activation_policy {
 public:
  enum value : int { regular = 0, accessory = 1, prohibited = 2 };

  int current() const { return value_; }
  void use_regular() { value_ = regular; }
  void use_accessory() { value_ = accessory; }
  // Regular becomes accessory; any other becomes regular.
  void toggle() { value_ = value_ == regular ? accessory : regular; }
  void set(int v) { value_ = v; }

 private:
  int value_ = regular;
};

}  // namespace velmora
