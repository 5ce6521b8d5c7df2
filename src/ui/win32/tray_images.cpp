// The tray's image files decoded by the Windows Imaging Component; the drawing is
// core/tray_images.cpp's.
#include "core/tray_images.hpp"

#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "platform/windows/windows_text.hpp"
#include "ui/win32/com_scope.hpp"

namespace trelvo::tray {
std::optional<RgbaImage> read_image_file(const std::filesystem::path& path) {
  using Microsoft::WRL::ComPtr;
  ui::win32::ComScope com;
  if (!com.usable()) return std::nullopt;
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICBitmapSource> converted;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&factory))) ||
      FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame)) ||
      FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.Get(), &converted)))
    return std::nullopt;
  UINT width = 0, height = 0;
  if (FAILED(converted->GetSize(&width, &height)) || width == 0 || height == 0) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgba.resize(std::size_t{width} * height * 4);
  if (FAILED(converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                                   image.rgba.data())))
    return std::nullopt;
  return image;
}

}  // namespace trelvo::tray
