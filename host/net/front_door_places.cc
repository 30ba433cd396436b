// The front door's places: how many connections each client holds waiting, handed over and
// with a body the server reads itself, taken and given back from the accept loop and the server.
#include <unistd.h>

#include <mutex>

#include "net/front_door.h"
#include "net/http_util.h"

namespace parvix_host {

bool FrontDoor::TakeWaitingPlace(const sockaddr* client) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  ClientPlaces& places = per_client_[ClientKey(client)];
  if (places.waiting >= max_per_client_) return false;
  ++places.waiting;
  return true;
}

void FrontDoor::ReleasePlace(const sockaddr* client, unsigned ClientPlaces::*which) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  auto it = per_client_.find(ClientKey(client));
  if (it == per_client_.end() || it->second.*which == 0) return;
  --(it->second.*which);
  if (it->second.waiting == 0 && it->second.open == 0) per_client_.erase(it);
}

bool FrontDoor::CanHandOver(const sockaddr* client, bool body_follows) {
  if (!HasFreePlace()) return false;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  if (body_follows && body_open_ >= max_body_) return false;
  auto it = per_client_.find(ClientKey(client));
  if (it == per_client_.end()) return true;
  return it->second.open < max_per_client_ &&
         (!body_follows || it->second.body < max_body_per_client_);
}

unsigned FrontDoor::body_open() {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return body_open_;
}

bool FrontDoor::FreeBodyPlace(int fd, const sockaddr* client) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  if (body_fds_.erase(fd) == 0) return false;
  --body_open_;
  auto it = per_client_.find(ClientKey(client));
  if (it != per_client_.end() && it->second.body > 0) --it->second.body;
  return true;
}

void FrontDoor::BodyRead(int fd, const sockaddr* client) {
  if (!FreeBodyPlace(fd, client)) return;
  uint64_t one = 1;  // a connection may wait for the place
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void FrontDoor::Closed(const sockaddr* client, int fd) {
  FreeBodyPlace(fd, client);
  ReleasePlace(client, &ClientPlaces::open);
  handed_open_.fetch_sub(1, std::memory_order_relaxed);
  OneLessReclaiming();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void FrontDoor::OneLessReclaiming() {
  size_t reclaiming = reclaiming_.load();
  while (reclaiming > 0 && !reclaiming_.compare_exchange_weak(reclaiming, reclaiming - 1)) {
  }
}

bool FrontDoor::HasFreePlace() const {
  return handed_open_.load(std::memory_order_relaxed) < static_cast<long>(max_open_);
}

}  // namespace parvix_host
