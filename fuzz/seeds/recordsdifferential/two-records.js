globalThis.scriptsJs = 
{
    "3.7-Über": {
        "createdAt": {
            "iso": "2024-05-01T10:00:00Z",
            "secsSinceEpoch": 1714557600
        },
        "exerciseId": 3,
        "exerciseName": "Brüche",
        "scriptCustomName": "Über",
        "scriptId": 7,
        "scriptName": "Intro"
    },
    "3.8": {
        "createdAt": {
            "iso": "1969-12-31T23:59:59Z",
            "secsSinceEpoch": -1
        },
        "exerciseId": 3,
        "exerciseName": "Fractions",
        "scriptId": 8,
        "scriptName": "Two"
    }
}
;