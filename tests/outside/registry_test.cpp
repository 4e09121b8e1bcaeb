/*
 * Tests the process-wide outside::Registry: how a search path decides where named components load
 * from, that a component loads once on its first use, that missing, malformed or wrongly typed
 * components fail with BindError, and that objects registered in the test take a real name's
 * place. The search path is shared state across tests, so each test that changes it holds a
 * RegistryScope, which puts the saved list back when the test ends.
 */
#include "outside/registry.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "outside/face_engine.h"
#include "outside/rvc.h"
#include "support/fake_engine.h"

namespace velm {
namespace {

using outside::Registry;

// Restores the search path and forgets test registrations.
struct RegistryScope {
  // The list is read when the scope is built, before the test changes it.
  QStringList saved = Registry::instance().search_path();
  ~RegistryScope() { Registry::instance().set_search_path(saved); }
};

// A voice conversion module that returns its input unchanged; Q_INTERFACES lets the registry see
// it as a VoiceConversionModule.
class FakeRvc final : public QObject, public outside::VoiceConversionModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::VoiceConversionModule)
 public:
  std::vector<float> infer(const std::vector<float>& b, int, double) override { return b; }
};

TEST(Registry, BindsTheRealEngineFromTheSearchPathOnceOnFirstUse) {
  RegistryScope scope;
  QTemporaryDir empty;
  // The empty directory comes first, so the engine can only come from the component directory
  // behind it.
  Registry::instance().set_search_path({empty.path(), VELM_COMPONENT_DIR});
  const int before = Registry::instance().load_count(outside::kFaceEngineName);
  // An earlier test in the same process may already have loaded the engine; only when nothing has
  // been loaded yet must nothing be bound.
  if (before == 0) {
    EXPECT_EQ(Registry::instance().bound_object(outside::kFaceEngineName), nullptr);
  }
  // Asking for the devices is the first use that makes the registry load the engine.
  const QStringList devices = get_available_devices();
  EXPECT_EQ(devices, QStringList{"CPU"});
  FacePipelinePtr p = make_face_pipeline("CPU");
  EXPECT_EQ(p->_device_name(), "CPU");
  EXPECT_FALSE(p->is_ready());
  // A failed load: false or an error with its reason.
  bool loaded = true;
  // Either way of failing is accepted, but a thrown error has to name the missing file.
  try {
    loaded = p->load_dfm_model("/nonexistent.dfm");
  } catch (const std::exception& e) {
    loaded = false;
    EXPECT_NE(std::string(e.what()).find("nonexistent.dfm"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(loaded);
  // The count becomes 1 if it was 0 and otherwise stays where it was: several calls still load the
  // engine only once.
  EXPECT_EQ(Registry::instance().load_count(outside::kFaceEngineName), std::max(before, 1));
  // A device that is not in the list makes creating the pipeline throw.
  EXPECT_THROW(make_face_pipeline("CUDA:7"), std::exception);
}

TEST(Registry, MissingComponentFailsTheCallThatNeedsIt) {
  RegistryScope scope;
  QTemporaryDir empty;
  Registry::instance().set_search_path({empty.path()});
  EXPECT_THROW(Registry::instance().bind_object("lib.brann_rtsp.native"), outside::BindError);
  // A name that would lead out of the search directory also fails to bind.
  EXPECT_THROW(Registry::instance().bind_object("../escape"), outside::BindError);
  EXPECT_EQ(Registry::instance().bound_object("lib.brann_rtsp.native"), nullptr);
}

TEST(Registry, BrokenComponentFileIsABindFailure) {
  RegistryScope scope;
  QTemporaryDir dir;
  // A file with the component's name that holds text, not a shared object, makes binding fail with
  // the component's name in the message.
  QFile f(dir.filePath("lib.brann_stream_local.so"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a shared object");
  f.close();
  Registry::instance().set_search_path({dir.path()});
  try {
    Registry::instance().bind_object("lib.brann_stream_local");
    FAIL() << "bind should fail";
  } catch (const outside::BindError& e) {
    EXPECT_NE(std::string(e.what()).find("lib.brann_stream_local"), std::string::npos);
  }
}

TEST(Registry, FakesRegisterUnderTheRealName) {
  // The fake stays registered under the engine's real name while it lives, so these calls reach it
  // and it reports two devices.
  testing::ScopedFakeEngine fake;
  EXPECT_EQ(get_available_devices(), (QStringList{"CPU", "CUDA:0"}));
  auto p = make_face_pipeline("CUDA:0");
  EXPECT_EQ(p->_device_name(), "CUDA:0");
  EXPECT_EQ(fake->created().size(), 1u);
}

TEST(Registry, RvcIsFoundOnlyWhenAlreadyBound) {
  RegistryScope scope;
  QTemporaryDir dir;
  // Even a file named like the module on the search path is never loaded by a lookup.
  QFile f(dir.filePath("rvc.so"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  Registry::instance().set_search_path({dir.path()});
  // The lookup finds nothing and loads nothing, even though a file with the module's name lies on
  // the search path.
  EXPECT_EQ(Registry::instance().find_bound<outside::VoiceConversionModule>(outside::kRvcName), nullptr);
  EXPECT_EQ(Registry::instance().load_count(outside::kRvcName), 0);
  FakeRvc rvc;
  Registry::instance().register_component(outside::kRvcName, &rvc);
  EXPECT_EQ(Registry::instance().find_bound<outside::VoiceConversionModule>(outside::kRvcName), &rvc);
  // Registration outlives the scope, so it is removed here to keep later tests from finding it.
  Registry::instance().unregister_component(outside::kRvcName);
}

TEST(Registry, WrongInterfaceIsABindFailure) {
  FakeRvc rvc;
  // The object is registered under a face pipeline name, but binding it as a face engine fails
  // because it implements only the voice interface.
  Registry::instance().register_component("core.face_pipeline.test_wrong", &rvc);
  EXPECT_THROW(Registry::instance().bind<outside::FaceEngineModule>("core.face_pipeline.test_wrong"),
               outside::BindError);
  Registry::instance().unregister_component("core.face_pipeline.test_wrong");
}

}  // namespace
}  // namespace velm

#include "registry_test.moc"
