// A coder that codes nothing: it hands each field a message's coder gives
// it to one hook, for code that looks at the fields instead (what they hold,
// where they lie, how far they reach). A subclass overrides visit() only.
#pragma once

#include <cstddef>

#include "nml/nml.hh"

// What a CMS::update overload was called with.
struct CmsField {
  enum Kind { kBool, kUchar, kInt, kUint, kDouble, kCartesian, kChar };
  Kind kind;
  void* data;           // the first element
  size_t element_size;  // bytes of one element: sizeof the kind's type
  unsigned int count;   // elements: 1 for a single value, else the length given
  bool array;           // passed as an array or text (of any length, even 1)

  size_t bytes() const { return element_size * count; }
};

class CmsFieldVisitor : public CMS {
 public:
  void update(bool& x) final { single(CmsField::kBool, &x, sizeof x); }
  void update(unsigned char& x) final { single(CmsField::kUchar, &x, sizeof x); }
  void update(int& x) final { single(CmsField::kInt, &x, sizeof x); }
  void update(unsigned int& x) final { single(CmsField::kUint, &x, sizeof x); }
  void update(double& x) final { single(CmsField::kDouble, &x, sizeof x); }
  void update(PM_CARTESIAN& x) final { single(CmsField::kCartesian, &x, sizeof x); }
  void update(char* x, unsigned int length) final { array(CmsField::kChar, x, 1, length); }
  void update(int* x, unsigned int count) final { array(CmsField::kInt, x, sizeof *x, count); }
  void update(double* x, unsigned int count) final {
    array(CmsField::kDouble, x, sizeof *x, count);
  }

 protected:
  CmsFieldVisitor() = default;
  virtual void visit(const CmsField& field) = 0;

 private:
  void single(CmsField::Kind kind, void* data, size_t size) {
    visit(CmsField{kind, data, size, 1, false});
  }
  void array(CmsField::Kind kind, void* data, size_t size, unsigned int count) {
    visit(CmsField{kind, data, size, count, true});
  }
};
