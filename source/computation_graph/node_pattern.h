// The one pattern every node class follows. A node class is a declaration:
//
//   class AddOp final : public Node<AddOp, model_graph_nodes::AddOp> {
//    public:
//     Param<NodePtr> input;          // one Param per value field of the
//     Param<NodePtr> add_p;          // parameter message, in field order
//     Param<double> add_d;
//     static constexpr auto params() { return param_list(&Self::input, &Self::add_p, &Self::add_d); }
//     static constexpr auto ctors() {  // constructor index = position
//       return ctor_list(takes(&Self::input, &Self::add_p),    // 0
//                        takes(&Self::input, &Self::add_d));   // 1
//     }
//     void init_element_options();   // own description rule, if any
//     KESTO_NODE_RUN;                // run(), defined in a full/ source
//   };
//
// and is made with AddOp::make<1>(input, 2.0). From that declaration the
// pattern derives the content hash, equality, counting, the child lists,
// parameter serialisation and the factory's rebuild; register the class with
// KESTO_REGISTER_NODE(AddOp) in one of its sources. The i-th parameter is
// carried by the message field numbered 2i+1 (every value field is followed
// by its unused is_..._set twin).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "computation_graph/graph_node.h"
#include "computation_graph/graph_walks.h"
#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_members.h"
#include "computation_graph/node_param_kinds.h"
#include "proto/message_io.h"

namespace kesto {

// One parameter slot: the value and whether the constructor that built the
// node set it. Unset slots keep their type's zero value.
template <class T>
struct Param {
  T value{};
  bool is_set = false;
};

template <class... M>
constexpr auto param_list(M... members) {
  return std::make_tuple(members...);
}
template <class... M>
constexpr auto takes(M... members) {
  return std::make_tuple(members...);
}
template <class... C>
constexpr auto ctor_list(C... ctors) {
  return std::make_tuple(ctors...);
}

#ifdef KESTO_FULL_BUILD
#define KESTO_NODE_RUN ::kesto::NodeRunResult run() override
#else
#define KESTO_NODE_RUN static_assert(true, "")
#endif

namespace node_pattern {
// Kept out of the templates: failure paths and descriptor checks.
[[noreturn]] void refuse_missing_input(const std::string& op_name, const google::protobuf::FieldDescriptor* field);
[[noreturn]] void declaration_mismatch(const std::string& op_name, std::size_t index);
// Texts cross to the worker as schema strings, which must be UTF-8: a node
// refuses any other text when it is built, in process as remotely.
void require_utf8(const std::string& op_name, const char* param, const std::string& text);
const google::protobuf::Message& checked_message(const google::protobuf::Message& message,
                                                 const google::protobuf::Descriptor* expected);
}  // namespace node_pattern

template <class D, class Msg>
class Node : public GraphNode {
 public:
  using Self = D;
  using Message = Msg;

  // Node classes without parameters need not declare these.
  static constexpr auto params() { return std::tuple<>(); }
  static constexpr auto ctors() { return std::make_tuple(std::tuple<>()); }

  static constexpr std::size_t param_count() { return std::tuple_size_v<decltype(D::params())>; }
  static constexpr std::size_t constructor_count() { return std::tuple_size_v<decltype(D::ctors())>; }

  // Builds a node with constructor K: stores the arguments in the parameters
  // that constructor takes, records K and sets the output description.
  template <int K, class... A>
  static std::shared_ptr<D> make(A&&... args) {
    static_assert(K >= 0 && static_cast<std::size_t>(K) < constructor_count(), "no constructor with this index");
    constexpr auto ctor = std::get<K>(D::ctors());
    static_assert(std::tuple_size_v<decltype(ctor)> == sizeof...(A), "wrong argument count for this constructor");
    auto node = std::allocate_shared<D>(NodeAllocator<D>());
    node->store_arguments(ctor, std::index_sequence_for<A...>{}, std::forward<A>(args)...);
    node->finish(K);
    return node;
  }

  // The factory's rebuild: constructor `index` with the fields it takes read
  // from `params`; empty for an index the class does not have. Memory blocks
  // are taken out of `params`, not copied.
  static NodePtr rebuild(google::protobuf::Message& params, const NodeIdMap& ids, int index) {
    return rebuild_over(params, ids, index, {});
  }
  // As rebuild, with the bytes of memory blocks left out of `params` and
  // given where they lie instead: the blocks refer to those bytes.
  static NodePtr rebuild_over(google::protobuf::Message& params, const NodeIdMap& ids, int index,
                              const BlocksInPlace& blocks) {
    auto& message = const_cast<Msg&>(
        static_cast<const Msg&>(node_pattern::checked_message(params, Msg::descriptor())));
    NodePtr node;
    rebuild_with(message, ids, blocks, index, node, std::make_index_sequence<constructor_count()>{});
    return node;
  }

  // The names of the message fields constructor `index` takes, in argument
  // order; empty for an index the class does not have.
  static std::vector<std::string> constructor_fields(int index) {
    std::vector<std::string> names;
    fields_of(index, names, std::make_index_sequence<constructor_count()>{});
    return names;
  }

  // Whether the declaration matches the parameter message: as many value
  // fields as parameters, each of a type its parameter's kind can carry.
  static bool matches_message(std::string* problem) {
    const auto* descriptor = Msg::descriptor();
    bool ok = descriptor->field_count() == static_cast<int>(2 * param_count());
    if (!ok && problem) *problem = descriptor->name() + ": field count differs from the parameter count";
    std::size_t index = 0;
    std::apply(
        [&](auto... member) {
          ((ok = ok && check_field(member, index++, problem)), ...);
        },
        D::params());
    return ok;
  }

  ml_core::KestoHash hash() override {
    if (this->hash_cached) return this->cached_hash;
    hash_inputs_first(*this);
    ml_core::KestoHash hash = type_seed();
    std::apply([&](auto... member) { (mix_param(hash, self().*member), ...); }, D::params());
    this->cached_hash = hash;
    this->hash_cached = true;
    return hash;
  }

  std::string serialize_params() override { return util::serialize_checked(*params_message()); }

  // With `left_out`, memory blocks are written without their bytes, which
  // are listed there instead.
  std::unique_ptr<Msg> params_message(std::vector<LeftOutBytes>* left_out = nullptr) {
    auto message = std::make_unique<Msg>();
    std::size_t index = 0;
    std::apply([&](auto... member) { (write_param(*message, index++, self().*member, left_out), ...); },
               D::params());
    return message;
  }
  static std::unique_ptr<google::protobuf::Message> params_message_of(BaseNodeOp& node,
                                                                      std::vector<LeftOutBytes>* left_out) {
    auto* typed = dynamic_cast<D*>(&node);
    if (!typed) return nullptr;
    return typed->params_message(left_out);
  }

  std::string get_op_name() override { return Msg::descriptor()->name(); }

  bool is_memory_fetcher() override { return false; }

  // Compares the parameters this node's constructor set, in order, with the
  // other node's values of them; the other node's flags are not consulted.
  bool is_equal(const BaseNodeOp* other) override {
    if (!other) return false;
    const D* theirs = dynamic_cast<const D*>(other);
    if (!theirs) return false;
    bool same = true;
    std::apply([&](auto... member) { ((same = same && equal_param(self().*member, theirs->*member)), ...); },
               D::params());
    return same;
  }

  void count_nodes(int& count) override {
    if (this->visited) return;
    std::apply([&](auto... member) { (count_param(self().*member, count), ...); }, D::params());
    ++count;
    this->visited = true;
  }

  std::vector<std::shared_ptr<BaseNodeOp>> get_children() override { return collect_children<BaseNodeOp>(); }

#ifdef KESTO_FULL_BUILD
  std::vector<std::shared_ptr<NodeOp>> get_all_children() override { return collect_children<NodeOp>(); }
#endif

  // Moves the node's inputs out; only for a node about to be destroyed.
  NodeList take_inputs() {
    NodeList inputs;
    std::apply([&](auto... member) { (take_param(self().*member, inputs), ...); }, D::params());
    return inputs;
  }

  // The default description rule; a class with a rule of its own hides it.
  void init_element_options() { init_element_options_default(); }
  void init_element_options_default() { this->update_element_options(); }

 protected:
  Node() = default;
  ~Node() = default;

 private:
  D& self() { return static_cast<D&>(*this); }

  // The hash state after the class's type name, computed once per class:
  // mixing a text costs one generator seeding per character.
  static const ml_core::KestoHash& type_seed() {
    static const ml_core::KestoHash seed = [] {
      ml_core::KestoHash start;
      ml_core::mixCharsIntoHash(typeid(D).name(), start);
      return start;
    }();
    return seed;
  }

  static const google::protobuf::FieldDescriptor* field(std::size_t index) {
    const auto* found = Msg::descriptor()->FindFieldByNumber(static_cast<int>(2 * index + 1));
    if (!found) node_pattern::declaration_mismatch(Msg::descriptor()->name(), index);
    return found;
  }

  template <class T>
  static bool check_field(Param<T> D::*, std::size_t index, std::string* problem) {
    const auto* found = Msg::descriptor()->FindFieldByNumber(static_cast<int>(2 * index + 1));
    if (found && ParamKind<T>::accepts(found)) return true;
    if (problem) {
      *problem = Msg::descriptor()->name() + ": parameter " + std::to_string(index) +
                 (found ? " (" + found->name() + ") has a field type its kind cannot carry" : " has no field");
    }
    return false;
  }

  template <class T>
  static void mix_param(ml_core::KestoHash& hash, const Param<T>& param) {
    if (param.is_set) ParamKind<T>::mix(hash, param.value);
  }
  template <class T>
  static bool equal_param(const Param<T>& mine, const Param<T>& theirs) {
    return !mine.is_set || ParamKind<T>::equal(mine.value, theirs.value);
  }
  template <class T>
  static void count_param(const Param<T>& param, int& count) {
    if (param.is_set) ParamKind<T>::count(param.value, count);
  }
  template <class T>
  static void take_param(Param<T>& param, NodeList& inputs) {
    if constexpr (std::is_same_v<T, NodePtr>) {
      if (param.value) inputs.push_back(std::move(param.value));
    } else if constexpr (std::is_same_v<T, NodeList>) {
      for (auto& node : param.value)
        if (node) inputs.push_back(std::move(node));
    }
  }
  template <class T>
  static void write_param(Msg& message, std::size_t index, const Param<T>& param, std::vector<LeftOutBytes>*) {
    ParamKind<T>::write(message, field(index), param.value);
  }
  static void write_param(Msg& message, std::size_t index, const Param<std::shared_ptr<RawMemoryObject>>& param,
                          std::vector<LeftOutBytes>* left_out) {
    const auto* at = field(index);
    if (!left_out || !param.value) return ParamKind<std::shared_ptr<RawMemoryObject>>::write(message, at, param.value);
    *param_wire::mutable_sub_message<model_graph::RawMemoryObject>(message, at) =
        to_raw_memory_object_message(*param.value, false);
    left_out->push_back({at->number(), static_cast<const char*>(param.value->get_data_ptr()),
                         static_cast<std::size_t>(param.value->get_memory_size())});
  }

  template <class Base>
  std::vector<std::shared_ptr<Base>> collect_children() {
    std::vector<std::shared_ptr<Base>> children;
    std::apply([&](auto... member) { (children_param(self().*member, children), ...); }, D::params());
    return children;
  }
  template <class T, class Ptr>
  static void children_param(const Param<T>& param, std::vector<Ptr>& children) {
    ParamKind<T>::children(param.value, children);
  }

  template <class Ctor, std::size_t... I, class... A>
  void store_arguments(const Ctor& ctor, std::index_sequence<I...>, A&&... args) {
    (store_argument(std::get<I>(ctor), std::forward<A>(args)), ...);
  }
  template <class T, class A>
  void store_argument(Param<T> D::*member, A&& argument) {
    static_assert(std::is_convertible_v<A&&, T>, "argument does not convert to the parameter's type");
    Param<T>& param = self().*member;
    param.value = std::forward<A>(argument);
    param.is_set = true;
  }

  template <std::size_t... K>
  static void rebuild_with(Msg& message, const NodeIdMap& ids, const BlocksInPlace& blocks, int index, NodePtr& node,
                           std::index_sequence<K...>) {
    (void)((static_cast<int>(K) == index ? (node = rebuild_as<K>(message, ids, blocks), true) : false) || ...);
  }
  template <std::size_t... K>
  static void fields_of(int index, std::vector<std::string>& names, std::index_sequence<K...>) {
    (void)((static_cast<int>(K) == index
                ? (std::apply([&](auto... member) { (names.push_back(field(index_of(member))->name()), ...); },
                              std::get<K>(D::ctors())),
                   true)
                : false) ||
           ...);
  }
  template <std::size_t K>
  static NodePtr rebuild_as(Msg& message, const NodeIdMap& ids, const BlocksInPlace& blocks) {
    auto node = std::allocate_shared<D>(NodeAllocator<D>());
    std::apply([&](auto... member) { (node->read_argument(message, ids, blocks, member), ...); },
               std::get<K>(D::ctors()));
    node->finish(static_cast<int>(K));
    return node;
  }
  template <class T>
  void read_argument(Msg& message, const NodeIdMap& ids, const BlocksInPlace&, Param<T> D::*member) {
    Param<T>& param = self().*member;
    param.value = ParamKind<T>::read(message, field(index_of(member)), ids);
    param.is_set = true;
  }
  void read_argument(Msg& message, const NodeIdMap&, const BlocksInPlace& blocks,
                     Param<std::shared_ptr<RawMemoryObject>> D::*member) {
    Param<std::shared_ptr<RawMemoryObject>>& param = self().*member;
    const auto* at = field(index_of(member));
    auto& wire = *param_wire::mutable_sub_message<model_graph::RawMemoryObject>(message, at);
    const auto in_place = blocks.find(at->number());
    param.value = in_place == blocks.end() ? take_raw_memory_object_message(wire)
                                           : borrow_raw_memory_object_message(wire, in_place->second);
    param.is_set = true;
  }
  template <class M>
  static std::size_t index_of(M member) {
    std::size_t index = 0;
    std::size_t found = 0;
    std::apply(
        [&](auto... declared) {
          ((same_member(declared, member) ? (void)(found = index) : (void)0, ++index), ...);
        },
        D::params());
    return found;
  }
  template <class A, class B>
  static bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
      return a == b;
    } else {
      return false;
    }
  }

  // The steps every constructor ends with.
  void finish(int index) {
    this->constructor_index = index;
    std::size_t position = 0;
    std::apply([&](auto... member) { (refuse_if_missing(self().*member, position++), ...); }, D::params());
    self().init_element_options();
  }
  template <class T>
  void refuse_if_missing(const Param<T>& param, std::size_t index) {
    if (param.is_set && ParamKind<T>::missing(param.value)) {
      node_pattern::refuse_missing_input(Msg::descriptor()->name(), field(index));
    }
  }
};

}  // namespace kesto
