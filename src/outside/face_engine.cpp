/*
 * Binds the face engine module from the registry by name on each call and forwards to it, turning
 * a null pipeline into a runtime_error that names the device.
 */
#include "outside/face_engine.h"

#include "outside/registry.h"

namespace velm {

static outside::FaceEngineModule* engine_module() {
  return outside::Registry::instance().bind<outside::FaceEngineModule>(outside::kFaceEngineName);
}

QStringList get_available_devices() { return engine_module()->get_available_devices(); }

FacePipelinePtr make_face_pipeline(const QString& device_name) {
  FacePipelinePtr p = engine_module()->create_pipeline(device_name);
  if (!p) throw std::runtime_error("face engine could not be created for " + device_name.toStdString());
  return p;
}

}  // namespace velm
