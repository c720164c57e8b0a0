"""Import Ambrel of an export whose "info.json" lists one of its walks twice: the walk comes into the
survey once (one cloud with one trajectory), the log warns of the repeated entry, and the other walk
and the moving cloud come in as usual."""

import json
import os

import lumora_e2e as e2e
from test_import_ambrel import project_inside, write_workspace
from test_survey_editor import POINTS, import_survey


def case():
    with e2e.Session("import_ambrel_listed_twice") as s:
        workspace = write_workspace(s, POINTS)
        info_path = os.path.join(workspace, "exports", "lumora", "go", "info.json")
        with open(info_path) as f:
            info = json.load(f)
        first = info["trajectories"][0]
        info["trajectories"].append(dict(first))
        with open(info_path, "w") as f:
            json.dump(info, f, indent=4)

        project = project_inside(s, workspace)
        s.start_program([project])
        s.wait_main_window()
        import_survey(s, project)
        items = list(s.save_project(project).getroot().iter("Item"))

        def under(parent, cls):
            return [el for el in items if el.get("parent") == parent.get("id") and el.get("class") == cls]
        surveys = [el for el in items if el.get("class") == "AmbrelSurveyItem" and el.get("name") == "go"]
        if len(surveys) != 1:
            raise e2e.E2EFailure(f"the saved project holds {len(surveys)} surveys named \"go\"")
        cloud_items = under(surveys[0], "UnstructuredPointCloudItem")
        clouds = sorted(el.get("name") for el in cloud_items)
        trajectories = sorted(t.get("name") for el in cloud_items for t in under(el, "AmbrelTrajectoryItem"))
        if clouds != ["walk A", "walk B", "walk B_moving"] or trajectories != ["walk A", "walk B"]:
            raise e2e.E2EFailure(f"the saved survey holds the clouds {clouds} and the trajectories {trajectories}")
        warning = (f"The trajectory with ID {first['guidTrajectory']} is listed more than once in the export and "
                   "is imported once.")
        s.wait_log(warning, timeout=10)
        s.screenshot("imported")

        print("saved survey:", clouds, trajectories)


if __name__ == "__main__":
    e2e.run(case)
