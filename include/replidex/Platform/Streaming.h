// Settings streaming: the published properties of components written to and
// read from text.
//
// A class lists its published properties by overriding DefineProperties
// (call the base first):
//   void TNvDBParams::DefineProperties(TFiler& f) {
//     TPersistent::DefineProperties(f);
//     f.Property("CharSet", CharSet);                        // a field
//     f.IntegerProperty("SQLDialect", [this] { return SQLDialect; },
//                       [this](int64_t v) { SQLDialect = int(v); });
//   }
//   f.ObjectProperty("LocalDB", LocalDB);        // owned sub-object, nested
//   f.ComponentProperty("DBProvider", get, set); // reference, by component name
//   f.SecretProperty("Password", get, set);      // written in protected form
//
//   std::string text = WriteComponentSettings(replicator);
//   ReadComponentSettings(replicator, text);
//   ReadComponentsSettings({&storage, &tables, &config}, text);   // a group
//
// Reading puts every component of the group into the loading state, sets the
// properties in the order the classes list them, resolves component references (by name: first the
// group, then the components owned by the component's owner) and then calls
// Loaded on each component in group order. A secret that is in protected form
// is decrypted (a value that does not decrypt raises); a plain value is taken
// as the secret itself. An unknown property or object raises EReadError and
// ends the loading state without Loaded.
//
// Text form:
//   object Replicator1
//     Tag = 0
//     LocalDB.DBName = 'C:\db\local.fdb'
//     LocalDB.SQLDialect = 3
//     Users.LocalUser.Password = 'rdxp1:...'
//     DBProvider = Provider1
//     AutoCommit.CommitType = ctCommit
//     AutoReplicate.Enabled = True
//   end
// Strings are in single quotes with quotes doubled; control characters are
// written as #NN between quoted parts ('a'#10'b'). Unset references are not
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <replidex/Platform/Component.h>
#include <replidex/Platform/Exceptions.h>

namespace replidex {

class EReadError : public Exception {
 public:
  using Exception::Exception;
};

class TFiler {
 public:
  virtual ~TFiler() = default;

  virtual void StringProperty(const std::string& name, std::function<std::string()> get,
                              std::function<void(const std::string&)> set) = 0;
  virtual void IntegerProperty(const std::string& name, std::function<int64_t()> get,
                               std::function<void(int64_t)> set) = 0;
  virtual void BooleanProperty(const std::string& name, std::function<bool()> get, std::function<void(bool)> set) = 0;
  // An enumeration written by the identifier of its ordinal.
  virtual void EnumProperty(const std::string& name, const std::vector<std::string>& identifiers,
                            std::function<int()> get, std::function<void(int)> set) = 0;
  virtual void SecretProperty(const std::string& name, std::function<std::string()> get,
                              std::function<void(const std::string&)> set) = 0;
  virtual void ComponentProperty(const std::string& name, std::function<TComponent*()> get,
                                 std::function<void(TComponent*)> set) = 0;
  // A sub-object whose own properties are streamed as Name.Property.
  virtual void ObjectProperty(const std::string& name, TPersistent* object) = 0;

  // Shorthands for properties that are plain fields.
  void Property(const std::string& name, std::string& field);
  void Property(const std::string& name, int& field);
  void Property(const std::string& name, bool& field);
  void Secret(const std::string& name, std::string& field);
};

std::string WriteComponentSettings(TComponent& component);
void ReadComponentSettings(TComponent& component, const std::string& text);
std::string WriteComponentsSettings(const std::vector<TComponent*>& group);
void ReadComponentsSettings(const std::vector<TComponent*>& group, const std::string& text);

}  // namespace replidex
