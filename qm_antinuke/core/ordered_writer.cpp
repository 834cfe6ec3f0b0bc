#include "qm_antinuke/core/ordered_writer.hpp"

#include <exception>
#include <stdexcept>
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

Task<Attempt<void>> OrderedWriter::save(Render render, Landed landed) {
    render_ = std::move(render);
    landed_ = std::move(landed);
    if (!next_) next_ = std::make_shared<Turn>(Turn{rt().asyncio.attr("get_running_loop")().attr("create_future")(), {}});
    std::shared_ptr<Turn> mine = next_;
    if (!drainer_) {
        drainer_ = rt().asyncio.attr("create_task")(
            make_coroutine(drain(shared_from_this()), py::str("OrderedWriter.drain")));
    }
    // Shielded: one caller's cancellation must not cancel the write the others wait for.
    co_await py_await(rt().asyncio.attr("shield")(mine->done));
    co_return mine->outcome;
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
        std::shared_ptr<Turn> turn = std::exchange(self->next_, nullptr);
        try {
            std::optional<std::string> rendered = self->render_();
            if (!rendered) {
                if (!turn->done.attr("done")().cast<bool>()) turn->done.attr("set_result")(py::none());
                continue;
            }
            std::string text = std::move(*rendered);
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
                turn->outcome = Attempt<void>(caught());
            } catch (...) {
                // Cancelled: no save may be left waiting for a write that will not come.
                stop = std::current_exception();
                const char* text = "the write was cancelled";
                turn->outcome = Attempt<void>(CaughtError{text, std::nullopt, std::make_exception_ptr(std::runtime_error(text))});
            }
        }
        if (!turn->done.attr("done")().cast<bool>()) turn->done.attr("set_result")(py::none());
        if (stop && self->next_) {
            self->next_->outcome = turn->outcome;
            self->next_->done.attr("set_result")(py::none());
            self->next_ = nullptr;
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
