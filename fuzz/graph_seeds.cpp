// Writes seed inputs for fuzz_graph_reader into the folder given: graphs of
// every registered node type that can be built from an empty parameter
// message, and small graphs with shared inputs.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/graph_serialization.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/value_nodes.h"
#include "logsink/logger.h"

namespace {

int count = 0;

void write(const std::string& folder, const std::string& bytes) {
  std::ofstream out(folder + "/seed-" + std::to_string(count++), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_graph_seeds <folder>\n";
    return 2;
  }
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  const std::string folder = argv[1];
  namespace cg = kesto::computation_graph;
  write(folder, cg::serialize_graph(kesto::FromIntListOp::make<0>(std::vector<int64_t>{1, 2, 3})));
  write(folder, cg::serialize_graph(kesto::FromSimpleValueOp::make<2>(0.5f)));
  write(folder, cg::serialize_graph(kesto::FromTextOp::make<0>(std::string("text"))));
  // Every constructor of every registered type, from default parameters and
  // with inputs taken from a small pool; types whose construction refuses
  // these are skipped.
  std::vector<kesto::NodePtr> pool = {kesto::FromIntOp::make<0>(2)};
  for (const auto& type : kesto::NodeRegistry::all()) {
    for (int index = 0; index < type.constructor_count; ++index) {
      std::unique_ptr<google::protobuf::Message> params(type.prototype().New());
      const auto* d = params->GetDescriptor();
      for (const auto& name : type.constructor_fields(index)) {
        const auto* field = d->FindFieldByName(name);
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->message_type()->name() != "NodeId") continue;
        for (int k = 0; k < (field->is_repeated() ? 2 : 1); ++k) {
          auto* id = static_cast<model_graph::NodeId*>(
              field->is_repeated() ? params->GetReflection()->AddMessage(params.get(), field)
                                   : params->GetReflection()->MutableMessage(params.get(), field));
          id->set_id(pool.back()->get_node_number());
          id->set_is_set(true);
        }
      }
      kesto::NodeIdMap ids;
      for (const auto& n : pool) ids[n->get_node_number()] = n;
      try {
        auto node = type.rebuild(*params, ids, index);
        if (!node) continue;
        write(folder, cg::serialize_graph(node));
        pool.push_back(node);
      } catch (const std::exception&) {
      }
    }
  }
  std::cout << "wrote " << count << " seeds\n";
  return 0;
}
