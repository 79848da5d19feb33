// Controller of "/file_edit": the web interface's editor of local text files.
#pragma once

#include <memory>

#include "app/control/control_component.hpp"
#include "core/api/file_records.hpp"

namespace velmora {

class FileEditService;

class FileEditController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit FileEditController(std::shared_ptr<FileEditService> files) : files_(std::move(files)) {}
    std::string_view name() const override { return "FileEditController"; }

    Task<ResultModel<RespFileEditRead>> read(ReqFileEditRead req) const;
    Task<ResultModel<>> write(ReqFileEditWrite req) const;

private:
    std::shared_ptr<FileEditService> files_;
};

}  // namespace velmora
