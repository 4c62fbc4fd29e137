#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/port/model_catalogue.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Recognises the files the catalogue names: a regular file named as an entry's file, or, for an
// entry published as an archive, a directory named as the directory it unpacks into. The first
// matching entry in catalogue order gives the model.
class CatalogueFileRecogniser final : public domain::ModelRecogniser {
  public:
    explicit CatalogueFileRecogniser(std::shared_ptr<const ModelCatalogue> catalogue)
        : catalogue_(std::move(catalogue)) {}

    std::optional<domain::ModelFile> recognise(const std::filesystem::path& path) const override;

  private:
    std::shared_ptr<const ModelCatalogue> catalogue_;
};

std::shared_ptr<domain::ModelRecogniser> recognise_catalogue_file(
    std::shared_ptr<const ModelCatalogue> catalogue);

}  // namespace velmarin::app
