#include "qm_antinuke/core/ordered_writer.hpp"

#include <exception>
#include <sys/stat.h>
#include <utility>

#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

std::optional<OrderedWriter::Stamp> OrderedWriter::stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::uint64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<OrderedWriter::Stamp> OrderedWriter::Landing::write(const std::filesystem::path& path,
                                                                 std::string_view text, std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    if (ticket < landed) return std::nullopt;
    model::write_file_atomic(path, text);
    landed = ticket;
    // Taken under the lock, before any later write can replace the file.
    return stamp_of(path);
}

bool OrderedWriter::settled() const {
    if (next_ || drainer_ || !written_ || !stamp_) return false;
    return stamp_of(path_) == stamp_;
}

Task<std::optional<std::string>> OrderedWriter::save(Render render, Landed landed) {
    render_ = std::move(render);
    landed_ = std::move(landed);
    if (!next_) next_ = rt().asyncio.attr("get_running_loop")().attr("create_future")();
    py::object mine = next_;
    if (!drainer_) {
        drainer_ = rt().asyncio.attr("create_task")(
            make_coroutine(drain(shared_from_this()), py::str("OrderedWriter.drain")));
    }
    // Shielded: one caller's cancellation must not cancel the write the others wait for.
    py::object failure = co_await py_await(rt().asyncio.attr("shield")(mine));
    if (failure.is_none()) co_return std::nullopt;
    co_return failure.cast<std::string>();
}

void OrderedWriter::write_now(std::string_view text) {
    written_.reset();
    stamp_.reset();
    if (auto stamp = landing_->write(path_, text, ++issued_)) {
        written_ = std::string(text);
        stamp_ = stamp;
    }
}

Task<py::object> OrderedWriter::drain(std::shared_ptr<OrderedWriter> self) {
    std::exception_ptr stop;
    while (self->next_ && !stop) {
        py::object turn = std::exchange(self->next_, py::object());
        std::optional<std::string> failure;
        try {
            std::string text = self->render_();
            Landed landed = self->landed_;  // paired with the render just made
            const std::uint64_t ticket = ++self->issued_;
            auto stamp = std::make_shared<std::optional<Stamp>>();
            py::object work =
                py::cpp_function([landing = self->landing_, path = self->path_, ticket, stamp](py::bytes data) {
                    std::string body = data;
                    py::gil_scoped_release unlocked;
                    *stamp = landing->write(path, body, ticket);
                });
            // Until this write has landed the file's text is not known.
            self->written_.reset();
            self->stamp_.reset();
            co_await py_await(rt().asyncio.attr("to_thread")(work, py::bytes(text)));
            if (*stamp) {
                self->written_ = std::move(text);
                self->stamp_ = *stamp;
                if (landed) landed();
            }
        } catch (...) {
            try {
                failure = caught().text;
            } catch (...) {
                // Cancelled: no save may be left waiting for a write that will not come.
                stop = std::current_exception();
                failure = "the write was cancelled";
            }
        }
        if (!turn.attr("done")().cast<bool>()) turn.attr("set_result")(failure ? py::object(py::str(*failure)) : py::none());
        if (stop && self->next_) {
            self->next_.attr("set_result")(py::str(*failure));
            self->next_ = py::object();
        }
    }
    // The render may hold the cog; nothing keeps it once no write is asked for.
    self->render_ = nullptr;
    self->landed_ = nullptr;
    self->drainer_ = py::object();
    if (stop) std::rethrow_exception(stop);
    co_return py::none();
}

}  // namespace qm::core
