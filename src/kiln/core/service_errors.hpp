// Error kinds of embedding models, vector stores and their filters, and
// conversation memory backends. Each alternative has a fixed text; `source`
// is the cause the error reports (none where the kind reports none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kiln/core/completion/request.hpp"

namespace velmora::kiln_core {

// Gives callers typed exceptions whose message is composed once, at construction, and whose kind
// can be tested without parsing that message. Constructors are private, so the static factories
// are what pairs a kind with its wording. Embedding and vector store errors can also share
// ownership of the exception that caused them, and a vector store error can wrap an embedding or
// filter error whole. Memory and filter errors carry text and kind alone, so a cause passed to
// them survives just as its message.
class MemoryError : public Error {
public:
    enum class Kind : std::uint8_t { Backend, Policy, Internal };
    static MemoryError backend(const std::exception& e) { return MemoryError(Kind::Backend, "Memory backend error: ", e.what()); }
    static MemoryError policy(std::string s) { return MemoryError(Kind::Policy, "Memory policy error: ", s); }
    static MemoryError internal(std::string s) { return MemoryError(Kind::Internal, "Memory internal error: ", s); }
    Kind kind() const noexcept { return kind_; }

private:
    MemoryError(Kind k, const char* prefix, const std::string& s) : Error(prefix + s), kind_(k) {}
    Kind kind_;
};

class FilterError : public Error {
public:
    enum class Kind : std::uint8_t { Expected, TypeError, MissingField, Must, Serialization };
    // Both arguments go into the text as given: expected("string", "5") reads "Expected: string,
    // got: 5".
    static FilterError expected(const std::string& expected, const std::string& got) {
        return FilterError(Kind::Expected, "Expected: " + expected + ", got: " + got);
    }
    static FilterError type_error(const std::string& s) { return FilterError(Kind::TypeError, "Cannot compile '" + s + "' to the backend's filter type"); }
    static FilterError missing_field(const std::string& s) { return FilterError(Kind::MissingField, "Missing field '" + s + "'"); }
    // `b` finishes the sentence: must("limit", "be positive") reads "'limit' must be positive".
    static FilterError must(const std::string& a, const std::string& b) { return FilterError(Kind::Must, "'" + a + "' must " + b); }
    static FilterError serialization(const std::string& s) { return FilterError(Kind::Serialization, "Filter serialization failed: " + s); }
    Kind kind() const noexcept { return kind_; }

private:
    FilterError(Kind k, std::string text) : Error(std::move(text)), kind_(k) {}
    Kind kind_;
};

// The kinds made from a transport, JSON or URL failure keep that failure as `source`; the others
// are described by their text alone.
class EmbeddingError : public Error {
public:
    enum class Kind : std::uint8_t {
        HttpError, JsonError, UrlError, DocumentError, ResponseError, UnsupportedParameter, InvalidParameterValue,
        UnsupportedResponseEncoding, MissingUsage, ProviderError, ProviderResponse
    };
    static EmbeddingError http(const http_client::Error& e);
    static EmbeddingError json_error(std::shared_ptr<const std::exception> e);
    static EmbeddingError url(std::shared_ptr<const std::exception> e);
    // Takes just the message of `e`; the exception itself is not kept, so source() is null.
    static EmbeddingError document(const std::exception& e) { return EmbeddingError(Kind::DocumentError, std::string("DocumentError: ") + e.what()); }
    static EmbeddingError response(const std::string& s) { return EmbeddingError(Kind::ResponseError, "ResponseError: " + s); }
    static EmbeddingError unsupported_parameter(const std::string& provider, const std::string& parameter) {
        return EmbeddingError(Kind::UnsupportedParameter, provider + " embeddings do not support the `" + parameter + "` parameter");
    }
    // `requirement` follows the parameter name directly, so it has to read on from it: "to be
    // positive" gives "... embeddings require `size` to be positive".
    static EmbeddingError invalid_parameter_value(const std::string& provider, const std::string& parameter, const std::string& requirement) {
        return EmbeddingError(Kind::InvalidParameterValue, provider + " embeddings require `" + parameter + "` " + requirement);
    }
    static EmbeddingError unsupported_response_encoding(const std::string& provider, const std::string& encoding) {
        return EmbeddingError(Kind::UnsupportedResponseEncoding,
                              "Kiln cannot decode " + provider + " embedding responses encoded as `" + encoding + "`");
    }
    static EmbeddingError missing_usage(const std::string& provider) {
        return EmbeddingError(Kind::MissingUsage, provider + " embedding response omitted required usage");
    }
    static EmbeddingError provider(const std::string& s) { return EmbeddingError(Kind::ProviderError, "ProviderError: " + s); }
    // Keeps the text of the response error but not the object; a caller that needs more than the
    // text must read it before converting.
    static EmbeddingError provider_response(const ProviderResponseError& e) {
        return EmbeddingError(Kind::ProviderResponse, "ProviderResponseError: " + e.text());
    }
    Kind kind() const noexcept { return kind_; }
    // Null unless the error came from http(), json_error() or url(), so test it before use.
    const std::shared_ptr<const std::exception>& source() const noexcept { return source_; }

private:
    EmbeddingError(Kind k, std::string text, std::shared_ptr<const std::exception> source = nullptr)
        : Error(std::move(text)), kind_(k), source_(std::move(source)) {}
    Kind kind_;
    // Shared and const: copies of this exception, such as those made while throwing, point to one
    // cause that none of them can alter.
    std::shared_ptr<const std::exception> source_;
};

// Errors from lower layers are wrapped with their message after a prefix and stay reachable
// through source(), so a handler can still get at the cause. Kinds that begin here have no cause.
class VectorStoreError : public Error {
public:
    enum class Kind : std::uint8_t {
        EmbeddingError, JsonError, DatastoreError, FilterError, MissingIdError, HttpRequestError, ExternalAPIError, BuilderError
    };
    // The argument is copied into shared storage, so the cause outlives the handler that caught
    // it. The copy brings its own source() along, which keeps the chain of causes whole.
    static VectorStoreError embedding(const kiln_core::EmbeddingError& e) {
        return VectorStoreError(Kind::EmbeddingError, std::string("Embedding error: ") + e.what(), std::make_shared<const kiln_core::EmbeddingError>(e));
    }
    // `e` must not be null, since its message is read here. It is passed on as a copy, not moved:
    // argument evaluation order is unspecified, and a move could empty it before e->what() runs.
    static VectorStoreError json_error(std::shared_ptr<const std::exception> e) {
        return VectorStoreError(Kind::JsonError, std::string("Json error: ") + e->what(), e);
    }
    static VectorStoreError datastore(std::shared_ptr<const std::exception> e) {
        return VectorStoreError(Kind::DatastoreError, std::string("Datastore error: ") + e->what(), e);
    }
    static VectorStoreError filter(const kiln_core::FilterError& e) {
        return VectorStoreError(Kind::FilterError, std::string("Filter error: ") + e.what(), std::make_shared<const kiln_core::FilterError>(e));
    }
    static VectorStoreError missing_id(const std::string& s) { return VectorStoreError(Kind::MissingIdError, "Missing Id: " + s); }
    static VectorStoreError http_request(std::shared_ptr<const std::exception> e) {
        return VectorStoreError(Kind::HttpRequestError, std::string("HTTP request error: ") + e->what(), e);
    }
    // The body text is appended unchanged and without a length limit; source() stays null.
    static VectorStoreError external_api(std::uint16_t status, const std::string& text) {
        return VectorStoreError(Kind::ExternalAPIError,
                                "External call to API returned an error. Error code: " + status_text(status) + " Message: " + text);
    }
    static VectorStoreError builder(const std::string& s) {
        return VectorStoreError(Kind::BuilderError, "Error while building VectorSearchRequest: " + s);
    }
    Kind kind() const noexcept { return kind_; }
    // Null for missing_id(), external_api() and builder(); the other factories set it.
    const std::shared_ptr<const std::exception>& source() const noexcept { return source_; }

private:
    VectorStoreError(Kind k, std::string text, std::shared_ptr<const std::exception> source = nullptr)
        : Error(std::move(text)), kind_(k), source_(std::move(source)) {}
    Kind kind_;
    std::shared_ptr<const std::exception> source_;
};

// Copies the transport error into shared storage, because the reference may end with the caller's
// catch block.
inline EmbeddingError EmbeddingError::http(const http_client::Error& e) {
    return EmbeddingError(Kind::HttpError, std::string("HttpError: ") + e.what(), std::make_shared<const http_client::Error>(e));
}
// `e` must not be null: the message is built from it before it is stored as the source. The same
// holds for url().
inline EmbeddingError EmbeddingError::json_error(std::shared_ptr<const std::exception> e) {
    return EmbeddingError(Kind::JsonError, std::string("JsonError: ") + e->what(), e);
}
inline EmbeddingError EmbeddingError::url(std::shared_ptr<const std::exception> e) {
    return EmbeddingError(Kind::UrlError, std::string("UrlError: ") + e->what(), e);
}

}  // namespace velmora::kiln_core
