/*
 * Builds a permit's text from its getters alone, so a released permit reads the same as a held
 * one.
 */
#include "app/port/permit.hpp"

#include "domain/text_forms.hpp"

namespace velmarin::app {

std::string to_string(const Permit& permit) {
    std::string text = "Permit(";
    text += to_string(permit.priority());
    text += " on ";
    text += domain::to_string(permit.target());
    text += ", waited ";
    text += domain::duration_debug(permit.waited());
    text += ")";
    return text;
}

}  // namespace velmarin::app
