#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The abstract device as the daemon sees it. The virtual operations are in
// the order of their slots: plug-ins are compiled against this layout, so
// never reorder, insert or remove one.
class VDeviceInterface {
 public:
  std::uint32_t data_id = 0;
  std::string device_type_;
  bool use_controller_db_ = false;

  // The host's value query; no value is ready unless a device says so.
  virtual std::string Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  virtual bool LoadFromCache(const std::string& bytes) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  virtual bool LoadFromCache(const unsigned char* data, int len) = 0;
  virtual unsigned int DataId() const { return data_id; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_len*/, void* /*out*/, int /*out_len*/,
                              int& /*written*/) {
    return -2;
  }
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface() = default;
};
