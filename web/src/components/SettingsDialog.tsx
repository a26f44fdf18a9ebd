// Placeholder until the settings dialog lands; it renders nothing.
export interface SettingsModalProps {
  onClose: () => void;
}

export function SettingsModal(_props: SettingsModalProps) {
  return null;
}
