// H.264 baseline through openh264: real time, no reordering (it has no B frames), one
// reference frame, rate control on the average bitrate with a one-second cap, IDR frames only
// at the start and on request.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "internal/webrtc/encoder.h"

namespace webrtcstream {

namespace {

// The stream advertises constrained baseline as 42e0xx; openh264 writes 42c0xx. Setting
// constraint_set2 (the stream uses nothing outside baseline) keeps both sides in agreement.
void alignConstraintFlags(std::string& annexB) {
  auto units = splitAnnexB(annexB);
  if (!units) return;
  for (auto u : *units) {
    if (nalType(u) == 7 && u.size() > 3 && static_cast<uint8_t>(u[1]) == 66) {
      annexB[size_t(u.data() - annexB.data()) + 2] |= 0x20;
    }
  }
}

class OpenH264 final : public H264Codec {
 public:
  ~OpenH264() override {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
  }

  bool init(int width, int height, int fps, int bitrate, int threads, std::string* error) {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
      enc_ = nullptr;
      *error = "не удалось создать кодер H.264 (openh264)";
      return false;
    }
    int trace = WELS_LOG_ERROR;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = bitrate;
    p.iMaxBitrate = int(int64_t(bitrate) * 13 / 10);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = float(fps);
    p.uiIntraPeriod = 0;  // no periodic IDR
    p.iNumRefFrame = 1;
    p.bEnableFrameSkip = true;  // the output follows the target only with skipping
    p.iEntropyCodingModeFlag = 0;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableDenoise = false;
    p.bEnableSceneChangeDetect = false;  // a scene change must not make an unrequested IDR
    p.bEnableLongTermReference = false;
    // An asked-for count is taken as it is (up to 4), also beyond the cores: the measurement
    // of 1, 2 and 4 threads must compare what it names.
    threads = threads > 0 ? std::min(threads, 4) : kDefaultEncoderThreads;
    p.iMultipleThreadIdc = threads;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = width;
    l.iVideoHeight = height;
    l.fFrameRate = float(fps);
    l.iSpatialBitrate = bitrate;
    l.iMaxSpatialBitrate = p.iMaxBitrate;
    l.uiProfileIdc = PRO_BASELINE;
    l.uiLevelIdc = LEVEL_4_0;
    l.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = threads > 1 ? threads : 1;
    if (enc_->InitializeExt(&p) != cmResultSuccess) {
      *error = "не удалось создать кодер H.264 (openh264)";
      return false;
    }
    current_ = bitrate;
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return true;
  }

  std::optional<EncodedPicture> encode(const I420Image& pic, bool forceKey, int64_t ptsMicros) override {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = pic.width;
    src.iPicHeight = pic.height;
    src.iStride[0] = pic.width;
    src.iStride[1] = src.iStride[2] = pic.width / 2;
    src.pData[0] = const_cast<uint8_t*>(pic.y());
    src.pData[1] = const_cast<uint8_t*>(pic.u());
    src.pData[2] = const_cast<uint8_t*>(pic.v());
    src.uiTimeStamp = ptsMicros / 1000;
    if (forceKey) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&src, &info) != cmResultSuccess) return std::nullopt;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return std::nullopt;
    EncodedPicture out;
    out.key = info.eFrameType == videoFrameTypeIDR;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) bytes += size_t(layer.pNalLengthInByte[n]);
      out.annexB.append(reinterpret_cast<const char*>(layer.pBsBuf), bytes);
    }
    if (out.annexB.empty()) return std::nullopt;
    if (out.key) alignConstraintFlags(out.annexB);
    return out;
  }

  void setBitrate(int average, int cap) override {
    auto set = [&](ENCODER_OPTION option, int value) {
      for (LAYER_NUM layer : {SPATIAL_LAYER_0, SPATIAL_LAYER_ALL}) {
        SBitrateInfo info{layer, value};
        enc_->SetOption(option, &info);
      }
    };
    // The cap first when raising, last when lowering, so the target never exceeds it.
    if (average > current_) {
      set(ENCODER_OPTION_MAX_BITRATE, cap);
      set(ENCODER_OPTION_BITRATE, average);
    } else {
      set(ENCODER_OPTION_BITRATE, average);
      set(ENCODER_OPTION_MAX_BITRATE, cap);
    }
    current_ = average;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  int current_ = 0;
};

}  // namespace

std::unique_ptr<H264Codec> newOpenH264(int width, int height, int fps, int bitrate, std::string* error,
                                       int threads) {
  auto c = std::make_unique<OpenH264>();
  if (!c->init(width, height, fps, bitrate, threads, error)) return nullptr;
  return c;
}

bool openH264Available() {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return false;
  WelsDestroySVCEncoder(enc);
  return true;
}

}  // namespace webrtcstream
