globalThis.scriptsJs = 
{
    "1.1": {
        "createdAt": {
            "iso": "2026-03-02T09:15:00Z",
            "secsSinceEpoch": 1772442900
        },
        "exerciseId": 1,
        "exerciseName": "Fractions",
        "scriptId": 1,
        "scriptName": "Adding fractions"
    },
    "1.2": {
        "createdAt": {
            "iso": "2026-03-04T14:40:00Z",
            "secsSinceEpoch": 1772635200
        },
        "exerciseId": 1,
        "exerciseName": "Fractions",
        "scriptId": 2,
        "scriptName": "Comparing fractions"
    },
    "2.1-recap": {
        "createdAt": {
            "iso": "2026-03-10T08:00:00Z",
            "secsSinceEpoch": 1773129600
        },
        "exerciseId": 2,
        "exerciseName": "Decimals",
        "scriptCustomName": "recap",
        "scriptId": 1,
        "scriptName": "Rounding"
    }
}
;