// Texts to embedding vectors through an OpenAI-style embeddings endpoint:
// batches of the caller's size, at most 12 requests in flight, results put
// back in input order, each finished batch handed to a checkpoint sink.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entity/ai_provide.hpp"

namespace velmora::code_index::embed_client {

using Vector = std::vector<float>;
// (texts whose batch has finished, texts to embed)
using Progress = std::function<void(std::size_t done, std::size_t total)>;
// (position of the batch's first text, its vectors); throws to fail the batch.
using Sink = std::function<void(std::size_t first, const std::vector<Vector>& vectors)>;

inline constexpr std::size_t kMaxInFlight = 12;

// The model id of the row's params ("id", a string).
std::string resolve_provide_id(const entity::ai_provide::Model& provide);
// The request member that names the model: "id" from a row with params, else
// "model" from the row's model (a stored row keeps no params).
std::pair<std::string, std::string> resolve_model_member(const entity::ai_provide::Model& provide);
std::string resolve_embeddings_url(std::string_view base);

boost::asio::awaitable<std::vector<Vector>> embed_all_with_sink(std::vector<std::string> texts,
                                                                entity::ai_provide::Model provide,
                                                                std::size_t batch_size, Progress progress, Sink sink);
boost::asio::awaitable<std::vector<Vector>> embed_all(std::vector<std::string> texts, entity::ai_provide::Model provide,
                                                      std::size_t batch_size, Progress progress);

}  // namespace velmora::code_index::embed_client
